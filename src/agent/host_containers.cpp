#include "agent/host_containers.h"

#include "base/proc.h"
#include "base/strings.h"
#include "domain/docker_cli.h"

namespace agent {
namespace {

// Ten bytes or so per foreign container: a cut listing means some
// hundred thousand containers, and it would count them wrong.
constexpr size_t kListingOutputCap = 1 << 20;

}  // namespace

std::optional<hostContainers> listHostContainers(std::string_view dockerBinary, const base::ContextPtr& ctx) {
  if (base::isBlank(dockerBinary)) return std::nullopt;
  // A host without Docker would otherwise pay for a spawn that fails every cycle.
  if (!base::proc::found(dockerBinary)) return std::nullopt;
  base::proc::Options options;
  options.argv.emplace_back(dockerBinary);
  for (std::string_view arg : executor::kContainerListingArgs) options.argv.emplace_back(arg);
  options.timeLimit = domain::docker::kHeartbeatListingLimit;
  options.ctx = ctx;
  options.outputCap = kListingOutputCap;
  base::proc::Outcome outcome = base::proc::run(options);
  if (!outcome.status || outcome.truncated) return std::nullopt;
  return hostContainers{executor::decodeContainerListing(outcome.output), base::Context::Clock::now()};
}

std::optional<executor::containerListing> listingForSync(std::optional<hostContainers> listed,
                                                         base::Context::Clock::time_point now) {
  if (!listed || now - listed->listedAt > kSharedListingLifetime) return std::nullopt;
  return std::move(listed->listing);
}

}  // namespace agent
