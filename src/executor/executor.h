// The allocation executor: converges the Manager's desired allocations into
// labelled Docker containers, fenced by placement epoch, and keeps the last
// outcome of each in the allocation ledger. Used from the run loop's thread
// only; one Docker child process at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/proc.h"
#include "base/timeutil.h"
#include "executor/container_listing.h"
#include "executor/docker_command.h"
#include "executor/ledger.h"
#include "executor/records.h"

namespace executor {

// The agent settings the executor reads.
struct executorSettings {
  std::string DockerBinary = "docker";
  std::string AllocationStatePath;
  std::string TLSCA;
  std::string Manager;
};

using wallClock = std::function<base::Time()>;

// Replaceable edges for tests: how Docker is started and what time it is.
struct executorSeams {
  std::shared_ptr<base::proc::Runner> runner;  // none: the host's
  wallClock clock;                             // none: the current UTC time
};

// What Docker says about a container and its ownership labels.
struct containerInspection {
  std::string status;
  std::string id;
  // The allocation id label; none when the label is absent or blank.
  std::optional<std::string> owner;
  int64_t epoch = 0;

  // A container without an owner is nobody's, whatever id is asked about.
  bool ownedBy(std::string_view allocationID) const { return owner.has_value() && *owner == allocationID; }
};

// The wait after the n-th consecutive failure: 15 s doubling up to 600 s.
base::Duration allocationRetryBackoff(int64_t failures);

class allocationExecutor {
 public:
  allocationExecutor(executorSettings settings, allocationLedger ledger, dockerProgram docker, wallClock clock);

  base::Time now() const;
  const allocationLedger& ledger() const { return ledger_; }
  // One observation per ledger record, ascending by allocation id.
  std::vector<AllocationObservation> observations() const;
  // Converges each allocation in the order given, saving the ledger after
  // each, then drops deleted records and sweeps orphans. Only a ledger
  // save failure or cancellation is returned; each allocation's own
  // failure is its record. `listing`, when given, is a listing taken moments
  // before that the sync reads instead of listing again.
  base::Status reconcile(const base::ContextPtr& ctx, const std::vector<Allocation>& allocations,
                         std::optional<containerListing> listing = std::nullopt);

  // One allocation to running, or to deleted; the result is its new record.
  allocationRecord ensureAllocation(const base::ContextPtr& ctx, const Allocation& allocation,
                                    const allocationRecord* prior);
  allocationRecord removeAllocation(const base::ContextPtr& ctx, const Allocation& allocation,
                                    const allocationRecord* prior);

  // The container of a running allocation: its id once it runs.
  base::Result<std::string> ensureDockerContainer(const base::ContextPtr& ctx, const Allocation& allocation);
  // Docker's failure comes back unchanged, for dockerObjectNotFound.
  base::Result<containerInspection> inspectContainer(const base::ContextPtr& ctx, const std::string& name);
  // Removes the container only when its labels name this allocation at an
  // epoch no newer than `highestEpoch`; no such container is success.
  base::Status removeManagedContainer(const base::ContextPtr& ctx, const std::string& name,
                                      const std::string& allocationID, int64_t highestEpoch);
  // Removes this allocation's container under a name its spec no longer
  // gives. A container of that name that is not this allocation's is left
  // alone: nothing of ours is there.
  base::Status removeRenamedContainer(const base::ContextPtr& ctx, const std::string& oldName,
                                      const Allocation& allocation);
  // Pulls the image (after refreshing the registry CA trust); a local copy
  // stands in when the pull fails.
  base::Status ensureAllocationImage(const base::ContextPtr& ctx, const std::string& image);
  // Removes labelled containers and ledger records of allocations that are
  // no longer desired. Never fails; it logs. Within a sync it reads the
  // sync's listing; otherwise it lists on its own.
  void collectOrphans(const base::ContextPtr& ctx, const std::set<std::string>& desired);
  // The containers as Docker lists them now.
  base::Result<containerListing> listContainers(const base::ContextPtr& ctx);

 private:
  base::Result<std::string> docker(const base::ContextPtr& ctx, base::Duration limit,
                                   const std::vector<std::string>& arguments) const;
  std::vector<std::string> runArguments(const Allocation& allocation, const std::string& environmentFile) const;
  base::Status removeInspectedContainer(const base::ContextPtr& ctx, const std::string& name,
                                        const containerInspection& inspection, const std::string& allocationID,
                                        int64_t highestEpoch);
  base::Result<std::string> createContainer(const base::ContextPtr& ctx, const Allocation& allocation);
  // Writes the ledger file unless it already holds the ledger.
  base::Status saveLedger();
  base::Status convergeAll(const base::ContextPtr& ctx, const std::vector<Allocation>& allocations);
  // The container id when the sync's listing shows this allocation's
  // recorded container running at its epoch and nothing is to change.
  std::optional<std::string> steadyContainerID(const Allocation& allocation, const allocationRecord* prior,
                                               const std::string& specDigest) const;
  void sweepContainers(const base::ContextPtr& ctx, const std::set<std::string>& desired,
                       const containerListing& listing);
  void sweepLedger(const base::ContextPtr& ctx, const std::set<std::string>& desired);

  executorSettings settings_;
  allocationLedger ledger_;
  dockerProgram docker_;
  wallClock clock_;
  // Taken at the start of a sync and dropped at its end; none when the
  // listing failed or no sync runs.
  std::optional<containerListing> syncListing_;
};

// Looks the Docker program up, loads the ledger (a missing file is an empty
// one) and installs the Manager CA for Docker (a failure is only logged).
base::Result<std::unique_ptr<allocationExecutor>> newAllocationExecutor(const executorSettings& settings,
                                                                        executorSeams seams = {});

}  // namespace executor
