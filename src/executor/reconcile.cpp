/*
 * Brings desired allocations to running or deleted one at a time and records each outcome. For
 * each allocation convergeAll decides whether to skip it, calls ensureAllocation or
 * removeAllocation, sets the failure count and retry time, and saves the ledger before moving on.
 * Afterwards it drops finished deletions, sweeps orphans and saves once more. The ledger carries
 * epochs, names and back-off between syncs, while the listing lives only for the length of one
 * reconcile call.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/fsx.h"
#include "domain/docker_cli.h"
#include "executor/admission.h"
#include "executor/executor.h"
#include "executor/spec_digest.h"
#include "operations/container_name.h"

namespace executor {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFirstRetryDelay = 15s;
constexpr base::Duration kMaxRetryDelay = 600s;

// Only the state and error change. Whatever else the caller has filled in, such as the container
// name, stays on record for the next attempt.
allocationRecord failed(allocationRecord record, std::string error) {
  record.observed_state = kStateFailed;
  record.last_error = std::move(error);
  return record;
}

// The ledger's epoch is ahead (a stale listing), or a failure's back-off has
// not run out at the same epoch.
bool shouldSkip(const allocationRecord& prior, const Allocation& allocation, const base::Time& now) {
  // With epoch 5 on record, a request at epoch 4 is ignored, even one to delete.
  if (prior.placement_epoch > allocation.placement_epoch) return true;
  // Back-off holds only within one epoch: after a failure at epoch 4 with 60 s left, epoch 4 waits
  // but epoch 5 is tried at once.
  return prior.observed_state == kStateFailed && prior.placement_epoch == allocation.placement_epoch &&
         !prior.retry_not_before.isZero() && now.before(prior.retry_not_before);
}

}  // namespace

base::Duration allocationRetryBackoff(int64_t failures) {
  base::Duration delay = kFirstRetryDelay;
  // Failure 1 waits 15 s, 2 waits 30 s and 6 waits 480 s; failure 7 doubles to 960 s and is cut to
  // 600 s below. The loop stops once the cap is reached, so a huge count cannot overflow the
  // delay.
  for (int64_t n = 1; n < failures && delay < kMaxRetryDelay; ++n) delay *= 2;
  return std::min(delay, kMaxRetryDelay);
}

base::Status allocationExecutor::reconcile(const base::ContextPtr& ctx, const std::vector<Allocation>& allocations,
                                          std::optional<containerListing> listing) {
  // One listing serves the steady allocations and the orphan sweep; every
  // change still inspects right before it acts.
  if (listing) {
    syncListing_ = std::move(listing);
  } else if (auto listed = listContainers(ctx)) {
    // If listing fails, the sync goes on without one: no allocation takes the steady shortcut, and
    // collectOrphans lists again for itself.
    syncListing_ = std::move(*listed);
  }
  auto converged = convergeAll(ctx, allocations);
  // Convergence has several early returns; keeping it in its own method lets them all pass through
  // this reset. A listing left behind would be read as current by a later collectOrphans call.
  syncListing_.reset();
  return converged;
}

base::Status allocationExecutor::convergeAll(const base::ContextPtr& ctx, const std::vector<Allocation>& allocations) {
  std::set<std::string> desired;
  for (const auto& allocation : allocations) {
    // This comes before the skip below. A skipped allocation is still desired, and leaving it out
    // would let the orphan sweep remove its container.
    desired.insert(allocation.id);
    auto found = ledger_.records.find(allocation.id);
    const allocationRecord* prior = found == ledger_.records.end() ? nullptr : &found->second;
    if (prior != nullptr && shouldSkip(*prior, allocation, now())) continue;
    // The count carries on within an epoch and restarts at a newer one. Two failures at epoch 4
    // make the next one there the third, with a 60 s wait, but a failure at epoch 5 counts as the
    // first.
    int64_t failures = prior != nullptr && prior->placement_epoch >= allocation.placement_epoch ? prior->failures : 0;

    allocationRecord record = allocation.desired_state == kStateDeleted ? removeAllocation(ctx, allocation, prior)
                                                                        : ensureAllocation(ctx, allocation, prior);
    // A stop cut this allocation's Docker calls short: that says nothing
    // about the allocation, so its previous outcome stays on record.
    if (ctx->done()) return base::fail(ctx->errOrCancelled());
    if (record.observed_state == kStateFailed) {
      record.failures = failures + 1;
      record.retry_not_before = now().add(allocationRetryBackoff(record.failures));
    } else {
      record.failures = 0;
      record.retry_not_before = base::Time{};
    }
    // This overwrites the record that prior points to, so prior must not be read as the old
    // outcome after this line.
    ledger_.records.insert_or_assign(allocation.id, std::move(record));
    // Saving after each allocation keeps finished outcomes if the process stops midway. A failed
    // save ends the sync before another container is touched.
    if (auto saved = saveLedger(); !saved) return saved;
  }
  // A deleted record stays as long as its allocation is still in the given list, so its epoch
  // keeps holding back older requests.
  std::erase_if(ledger_.records, [&](const auto& entry) {
    return entry.second.observed_state == kStateDeleted && !desired.contains(entry.first);
  });
  collectOrphans(ctx, desired);
  // This save persists the records dropped just above and by the sweeps.
  return saveLedger();
}

base::Status allocationExecutor::saveLedger() {
  // A steady sync changes no record: the file already holds these bytes.
  auto stored = base::fsx::readFile(settings_.AllocationStatePath);
  // If the file is missing or unreadable, the comparison is skipped and the ledger is written.
  if (stored && *stored == encodeAllocationLedger(ledger_)) return {};
  return saveAllocationLedger(settings_.AllocationStatePath, ledger_);
}

allocationRecord allocationExecutor::ensureAllocation(const base::ContextPtr& ctx, const Allocation& allocation,
                                                      const allocationRecord* prior) {
  // Starting from a blank record keeps an earlier error or container id from leaking into the new
  // outcome.
  allocationRecord record;
  record.allocation_id = allocation.id;
  record.placement_epoch = allocation.placement_epoch;
  // The record names the container this allocation may still have: the
  // desired name only once a container of that name is attempted, so a
  // refused spec's name is never recorded for a later sweep.
  if (prior != nullptr) record.runtime_name = prior->runtime_name;
  if (!allocation.spec) return failed(std::move(record), "allocation spec is missing");
  const std::string& desiredName = allocation.spec->runtime_name;
  record.spec_digest = allocationSpecDigest(*allocation.spec);
  if (auto admitted = validateAllocation(allocation, settings_.TLSCA); !admitted) {
    return failed(std::move(record), admitted.error().message());
  }
  if (prior != nullptr && prior->placement_epoch == allocation.placement_epoch && !prior->spec_digest.empty() &&
      prior->spec_digest != record.spec_digest) {
    return failed(std::move(record), "allocation spec changed without a placement epoch increase");
  }
  if (prior != nullptr && prior->placement_epoch < allocation.placement_epoch) {
    // A new epoch first removes what the old one left. Going from epoch 3 to 4, the limit of 3
    // lets a container labelled 3 or lower go and spares one already labelled 4. If removal fails,
    // nothing new is started, so the two placements do not run side by side.
    if (auto fenced = removeManagedContainer(ctx, prior->runtime_name, allocation.id, prior->placement_epoch);
        !fenced) {
      return failed(std::move(record), "fence previous placement: " + fenced.error().message());
    }
  } else if (prior != nullptr && !prior->runtime_name.empty() && prior->runtime_name != desiredName) {
    // On failure the record still holds the old name, so the next attempt knows which container to
    // remove.
    if (auto removed = removeRenamedContainer(ctx, prior->runtime_name, allocation); !removed) {
      return failed(std::move(record),
                    fmt::format("remove old runtime {}: {}", prior->runtime_name, removed.error().message()));
    }
  }
  // From here on a failure records the desired name, so a container that was created but did not
  // come up can still be found for deletion.
  record.runtime_name = desiredName;
  // The steady case finishes without any Docker call for this allocation.
  if (auto steady = steadyContainerID(allocation, prior, record.spec_digest)) {
    record.observed_state = kStateRunning;
    record.runtime_id = std::move(*steady);
    return record;
  }
  auto id = ensureDockerContainer(ctx, allocation);
  if (!id) return failed(std::move(record), id.error().message());
  record.observed_state = kStateRunning;
  record.runtime_id = std::move(*id);
  return record;
}

std::optional<std::string> allocationExecutor::steadyContainerID(const Allocation& allocation,
                                                                 const allocationRecord* prior,
                                                                 const std::string& specDigest) const {
  // The caller must have checked that the allocation has a spec, as ensureAllocation does; it is
  // dereferenced below without a test.
  if (!syncListing_ || prior == nullptr) return std::nullopt;
  const std::string& name = allocation.spec->runtime_name;
  // The ledger has to agree before the listing is consulted. A new epoch, name or digest, or an
  // earlier failure, sends the allocation down the full path.
  bool recordedRunning = prior->observed_state == kStateRunning && prior->placement_epoch == allocation.placement_epoch &&
                         prior->runtime_name == name && prior->spec_digest == specDigest && !prior->runtime_id.empty();
  if (!recordedRunning) return std::nullopt;
  const listedContainer* listed = syncListing_->find(name);
  // Comparing ids catches a container that was recreated under the same name: its labels may
  // match, but its id differs from the recorded one. A stopped container fails the state test and
  // also takes the full path.
  if (listed == nullptr || listed->id != prior->runtime_id || listed->state != domain::docker::kRunningState ||
      listed->owner != allocation.id || listed->epoch != allocation.placement_epoch) {
    return std::nullopt;
  }
  return listed->id;
}

allocationRecord allocationExecutor::removeAllocation(const base::ContextPtr& ctx, const Allocation& allocation,
                                                      const allocationRecord* prior) {
  // Copying the prior record keeps its container name and id if the deletion fails.
  allocationRecord record = prior != nullptr ? *prior : allocationRecord{};
  record.allocation_id = allocation.id;
  record.placement_epoch = allocation.placement_epoch;
  // A blank id owns nothing, so it names nothing worth keeping either.
  if (auto identified = validateAllocationID(allocation.id); !identified) {
    record.runtime_name.clear();
    record.runtime_id.clear();
    return failed(std::move(record), identified.error().message());
  }
  // The recorded name wins, because that is where the container was attempted; the spec's name is
  // only a fallback when none is recorded.
  if (record.runtime_name.empty() && allocation.spec && !allocation.spec->runtime_name.empty()) {
    // An unusable name stays out of the ledger.
    if (!operations::validContainerName(allocation.spec->runtime_name)) {
      return failed(std::move(record), "managed runtime name is invalid");
    }
    record.runtime_name = allocation.spec->runtime_name;
  }
  if (record.runtime_name.empty()) {
    return failed(std::move(record), "cannot delete allocation without a recorded runtime name");
  }
  // The requested epoch is the limit: a deletion at epoch 4 leaves a container labelled 5 alone.
  // An absent container counts as removed, so repeating a deletion succeeds.
  if (auto removed = removeManagedContainer(ctx, record.runtime_name, allocation.id, allocation.placement_epoch);
      !removed) {
    return failed(std::move(record), removed.error().message());
  }
  record.observed_state = kStateDeleted;
  // The id and error may have been copied from the prior record and no longer apply.
  record.runtime_id.clear();
  record.last_error.clear();
  return record;
}

}  // namespace executor
