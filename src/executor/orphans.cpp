#include <limits>

#include "base/logger.h"
#include "base/strings.h"
#include "domain/docker_cli.h"
#include "executor/executor.h"
#include "operations/container_name.h"

namespace executor {
namespace {

namespace docker = domain::docker;

constexpr int64_t kAnyEpoch = std::numeric_limits<int64_t>::max();

}  // namespace

void allocationExecutor::collectOrphans(const base::ContextPtr& ctx, const std::set<std::string>& desired) {
  std::vector<std::string> arguments(std::begin(docker::kManagedListArgs), std::end(docker::kManagedListArgs));
  auto listing = docker(ctx, docker::kCallLimit, arguments);
  // Without the listing neither sweep can tell orphans from the living.
  if (!listing) return;
  sweepContainers(ctx, desired, *listing);
  sweepLedger(ctx, desired);
}

void allocationExecutor::sweepContainers(const base::ContextPtr& ctx, const std::set<std::string>& desired,
                                         std::string_view listing) {
  for (std::string_view line : base::splitLines(base::trimSpace(listing))) {
    line = base::trimSpace(line);
    auto tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    std::string name(base::trimSpace(line.substr(0, tab)));
    std::string id(base::trimSpace(line.substr(tab + 1)));
    if (name.empty() || id.empty() || desired.contains(id) || !operations::validContainerName(name)) continue;
    if (auto removed = removeManagedContainer(ctx, name, id, kAnyEpoch); !removed) {
      base::log::warn("remove orphaned allocation container",
                      {{"runtime", name}, {"allocation_id", id}, {"err", removed.error()}});
      continue;
    }
    ledger_.records.erase(id);
    base::log::warn("removed orphaned allocation container", {{"runtime", name}, {"allocation_id", id}});
  }
}

void allocationExecutor::sweepLedger(const base::ContextPtr& ctx, const std::set<std::string>& desired) {
  for (auto it = ledger_.records.begin(); it != ledger_.records.end();) {
    const auto& [id, record] = *it;
    if (desired.contains(id) || record.observed_state == kStateDeleted) {
      ++it;
      continue;
    }
    if (operations::validContainerName(record.runtime_name)) {
      if (auto removed = removeManagedContainer(ctx, record.runtime_name, id, kAnyEpoch); !removed) {
        base::log::warn("remove ledger-tracked orphaned allocation container",
                        {{"runtime", record.runtime_name}, {"allocation_id", id}, {"err", removed.error()}});
        ++it;
        continue;
      }
    }
    base::log::warn(
        "removed ledger-tracked orphaned allocation",
        {{"allocation_id", id}, {"runtime", record.runtime_name}, {"observed_state", record.observed_state}});
    it = ledger_.records.erase(it);
  }
}

}  // namespace executor
