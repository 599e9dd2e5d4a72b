/*
 * Finds containers and ledger records whose allocation is no longer desired and removes them. The
 * container sweep works from Docker's listing and erases the ledger record of each container it
 * removes; the ledger sweep then handles the records that remain. Both remove through
 * removeManagedContainer, so ownership labels are checked again at that point, and a failed
 * removal is logged and left for a later sync.
 */
#include <limits>

#include "base/logger.h"
#include "base/strings.h"
#include "domain/docker_cli.h"
#include "executor/executor.h"
#include "operations/container_name.h"

namespace executor {
namespace {

namespace docker = domain::docker;

// The largest epoch makes the "no newer than" limit pass for every container, leaving the
// allocation id as the deciding label.
constexpr int64_t kAnyEpoch = std::numeric_limits<int64_t>::max();

}  // namespace

base::Result<containerListing> allocationExecutor::listContainers(const base::ContextPtr& ctx) {
  std::vector<std::string> arguments(std::begin(kContainerListingArgs), std::end(kContainerListingArgs));
  // The call finds the member function and "docker::" the namespace alias, because name lookup
  // before "::" ignores functions.
  auto output = docker(ctx, docker::kCallLimit, arguments);
  if (!output) return base::fail(output.error());
  return decodeContainerListing(*output);
}

void allocationExecutor::collectOrphans(const base::ContextPtr& ctx, const std::set<std::string>& desired) {
  // The sync's own actions never touch a container of an allocation that is
  // not desired, so its opening listing still names every orphan.
  auto listing = syncListing_ ? base::Result<containerListing>(*syncListing_) : listContainers(ctx);
  // Without the listing neither sweep can tell orphans from the living.
  if (!listing) return;
  // Containers go first. A record whose container could not be removed here is still in the
  // ledger, so the second sweep tries once more.
  sweepContainers(ctx, desired, *listing);
  sweepLedger(ctx, desired);
}

void allocationExecutor::sweepContainers(const base::ContextPtr& ctx, const std::set<std::string>& desired,
                                         const containerListing& listing) {
  for (const listedContainer& container : listing.containers) {
    // A container without an owner label is not the agent's to remove.
    if (!container.owner) continue;
    std::string name(base::trimSpace(container.name));
    std::string id(base::trimSpace(*container.owner));
    // No allocation id the agent accepts holds a control character.
    if (name.empty() || id.empty() || base::hasControlCharacter(id) || desired.contains(id) ||
        !operations::validContainerName(name)) {
      continue;
    }
    if (auto removed = removeManagedContainer(ctx, name, id, kAnyEpoch); !removed) {
      base::log::warn("remove orphaned allocation container",
                      {{"runtime", name}, {"allocation_id", id}, {"err", removed.error()}});
      continue;
    }
    // Erasing an id that has no record does nothing, so a container unknown to the ledger needs no
    // special case.
    ledger_.records.erase(id);
    base::log::warn("removed orphaned allocation container", {{"runtime", name}, {"allocation_id", id}});
  }
}

void allocationExecutor::sweepLedger(const base::ContextPtr& ctx, const std::set<std::string>& desired) {
  for (auto it = ledger_.records.begin(); it != ledger_.records.end();) {
    const auto& [id, record] = *it;
    // A deleted record has no container left to remove; convergeAll decides when it is dropped.
    if (desired.contains(id) || record.observed_state == kStateDeleted) {
      ++it;
      continue;
    }
    // A record without a usable name gives Docker nothing to look for, so it is dropped without a
    // call.
    if (operations::validContainerName(record.runtime_name)) {
      if (auto removed = removeManagedContainer(ctx, record.runtime_name, id, kAnyEpoch); !removed) {
        base::log::warn("remove ledger-tracked orphaned allocation container",
                        {{"runtime", record.runtime_name}, {"allocation_id", id}, {"err", removed.error()}});
        // Keeping the record preserves the container's name for the next attempt.
        ++it;
        continue;
      }
    }
    // Log before erasing: id and record refer into the map node that erase destroys.
    base::log::warn(
        "removed ledger-tracked orphaned allocation",
        {{"allocation_id", id}, {"runtime", record.runtime_name}, {"observed_state", record.observed_state}});
    it = ledger_.records.erase(it);
  }
}

}  // namespace executor
