// Reading and writing WireGuard's peers: through a userspace WireGuard's
// control socket when one serves the interface, so that a path pass starts
// no program, else with wg.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fsx.h"
#include "networkagent/agent.h"
#include "networkagent/wg_uapi.h"

namespace networkagent {
namespace {

// A reply to "get=1" holds some 250 bytes per peer; as much as a dump of all.
constexpr size_t kUserspaceReplyCap = kDumpOutputCap;

}  // namespace

std::optional<std::string> Agent::userspaceSocket(const std::string& interfaceName) const {
  return userspaceSocketPath(cfg_.RuntimeDir, interfaceName);
}

std::optional<std::string> Agent::readDump(const base::ContextPtr& ctx, const std::string& which) {
  base::ContextPtr limited = base::Context::withTimeout(ctx, seams_.toolTimeLimit);
  base::proc::Options options;
  options.argv = {cfg_.WireGuardBinary, "show", which, "dump"};
  options.ctx = limited;
  // Apart, so that no error of wg lands inside a line of the dump.
  options.outputMode = base::proc::OutputMode::Separate;
  options.outputCap = kDumpOutputCap;
  base::proc::Outcome outcome = seams_.runner->run(options);
  // A cut dump would show the last interfaces without some of their peers.
  if (!outcome.status || outcome.truncated) return std::nullopt;
  return std::move(outcome.output);
}

std::optional<shownInterface> Agent::readInterface(const base::ContextPtr& ctx, const std::string& interfaceName) {
  if (auto socket = userspaceSocket(interfaceName)) {
    if (auto connection = connectUserspace(*socket)) {
      base::ContextPtr limited = base::Context::withTimeout(ctx, seams_.toolTimeLimit);
      auto reply = exchangeUserspace(limited, *connection, "get=1\n\n", kUserspaceReplyCap);
      if (!reply) return std::nullopt;
      auto shown = parseUserspaceGet(*reply);
      if (!shown) return std::nullopt;
      return std::move(*shown);
    }
  }
  auto dump = readDump(ctx, interfaceName);
  if (!dump) return std::nullopt;
  return ParseInterfaceDump(*dump);
}

base::Status Agent::setWireGuard(const base::ContextPtr& ctx, const std::vector<std::string>& args) {
  if (auto written = setThroughSocket(ctx, args)) return std::move(*written);
  if (auto set = command(ctx, cfg_.WireGuardBinary, args); !set) return base::fail(set.error());
  return {};
}

std::optional<base::Status> Agent::setThroughSocket(const base::ContextPtr& ctx, const std::vector<std::string>& args) {
  // args: "set", IF, then the words.
  if (args.size() <= 2) return std::nullopt;
  auto socket = userspaceSocket(args[1]);
  if (!socket) return std::nullopt;
  auto request = userspaceSetRequest({args.begin() + 2, args.end()});
  if (!request) return std::nullopt;
  auto connection = connectUserspace(*socket);
  if (!connection) return std::nullopt;

  base::ContextPtr limited = base::Context::withTimeout(ctx, seams_.toolTimeLimit);
  auto reply = exchangeUserspace(limited, *connection, *request, kToolOutputCap);
  base::Status set = reply ? checkUserspaceSet(*reply) : base::Status(base::fail(reply.error()));
  if (set) return set;
  // A cut at the limit or on cancellation reads as the context's reason.
  base::Error cause = limited->err().value_or(set.error());
  std::string message = fmt::format("{} {} failed: {}", base::fsx::baseName(cfg_.WireGuardBinary),
                                    fmt::join(args, " "), cause.message());
  return base::fail(base::Error::withCause(std::move(message), std::move(cause)));
}

}  // namespace networkagent
