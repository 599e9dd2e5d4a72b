/*
 * Builds the allocation executor and gives it a clock, a report of its ledger and a way to start
 * Docker. The factory looks for the Docker program first, then loads the ledger, fills in default
 * seams and installs the Manager CA last. The loaded ledger is the state that observations reports
 * from and that each sync updates.
 */
#include "executor/executor.h"

#include "base/logger.h"
#include "executor/registry_trust.h"

namespace executor {

allocationExecutor::allocationExecutor(executorSettings settings, allocationLedger ledger, dockerProgram docker,
                                       wallClock clock)
    : settings_(std::move(settings)),
      ledger_(std::move(ledger)),
      docker_(std::move(docker)),
      clock_(std::move(clock)) {}

// The fallback serves an executor constructed directly with an empty clock, since calling an empty
// std::function throws.
base::Time allocationExecutor::now() const { return clock_ ? clock_() : base::Time::nowUTC(); }

std::vector<AllocationObservation> allocationExecutor::observations() const {
  std::vector<AllocationObservation> list;
  list.reserve(ledger_.records.size());
  for (const auto& [id, record] : ledger_.records) {
    list.push_back({id, record.placement_epoch, record.observed_state, record.runtime_id, record.last_error});
  }
  return list;
}

base::Result<std::string> allocationExecutor::docker(const base::ContextPtr& ctx, base::Duration limit,
                                                     const std::vector<std::string>& arguments) const {
  return dockerWithTimeout(docker_, ctx, limit, arguments);
}

base::Result<std::unique_ptr<allocationExecutor>> newAllocationExecutor(const executorSettings& settings,
                                                                        executorSeams seams) {
  // This checks presence only: the path found is dropped, and the executor runs the configured
  // name.
  if (auto found = base::proc::lookPath(settings.DockerBinary); !found) {
    return base::fail(base::Error::wrap("allocation executor requires Docker", found.error()));
  }
  auto ledger = loadAllocationLedger(settings.AllocationStatePath);
  // An undecodable ledger stops construction. Starting from an empty one would forget the epochs
  // that hold back stale allocations.
  if (!ledger) return base::fail(ledger.error());
  // Defaults must be in place before the seams are moved into the executor.
  if (!seams.runner) seams.runner = std::make_shared<base::proc::HostRunner>();
  if (!seams.clock) seams.clock = [] { return base::Time::nowUTC(); };
  auto executor = std::make_unique<allocationExecutor>(settings, std::move(*ledger),
                                                       dockerProgram{settings.DockerBinary, std::move(seams.runner)},
                                                       std::move(seams.clock));
  if (auto trusted = ensureDockerManagerCATrust(settings.TLSCA, settings.Manager); !trusted) {
    base::log::warn("docker manager CA trust not installed",
                    {{"err", trusted.error()}, {"tls_ca", settings.TLSCA}, {"manager", settings.Manager}});
  }
  return executor;
}

}  // namespace executor
