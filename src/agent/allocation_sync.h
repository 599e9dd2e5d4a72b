// The run loop's side of the allocation executor: creating it when
// --executor is set, and the sync after each successful heartbeat.
#pragma once

#include <memory>
#include <optional>

#include "agent/config.h"
#include "agent/host_containers.h"
#include "agent/state.h"
#include "base/context.h"
#include "base/error.h"
#include "executor/executor.h"

namespace agent {

executor::executorSettings executorSettingsFor(const config& cfg);

// Null when --executor is off; otherwise the executor, logged as enabled.
base::Result<std::unique_ptr<executor::allocationExecutor>> createAllocationExecutor(const config& cfg);

// Reports one observation per ledger record to the Manager, receives the
// full desired list and converges it, reading the cycle's container listing
// instead of listing again while it is still recent.
base::Status synchronizeAllocations(const base::ContextPtr& ctx, executor::allocationExecutor& allocations,
                                    const config& cfg, const agentState& state,
                                    std::optional<hostContainers> listed = std::nullopt);

}  // namespace agent
