/*
 * Connects the agent's config and state to the allocation executor. A sync is one round trip: the
 * executor's observations go out, the desired list comes back, and reconcile acts on it. Each step
 * returns its error at once, so reconcile runs only on a reply that was accepted and decoded.
 */
#include "agent/allocation_sync.h"

#include "agent/manager_client.h"
#include "base/logger.h"
#include "domain/endpoints.h"

namespace agent {

executor::executorSettings executorSettingsFor(const config& cfg) {
  return {cfg.DockerBinary, cfg.AllocationStatePath, cfg.TLSCA, cfg.Manager};
}

base::Result<std::unique_ptr<executor::allocationExecutor>> createAllocationExecutor(const config& cfg) {
  if (!cfg.Executor) return nullptr;
  auto created = executor::newAllocationExecutor(executorSettingsFor(cfg));
  if (!created) return base::fail(created.error());
  base::log::info("allocation executor enabled", {{"state", cfg.AllocationStatePath}});
  return created;
}

base::Status synchronizeAllocations(const base::ContextPtr& ctx, executor::allocationExecutor& allocations,
                                    const config& cfg, const agentState& state,
                                    std::optional<hostContainers> listed) {
  auto headers = managerHeaders(state);
  if (!headers) return base::fail(headers.error());
  auto client = httpClient(cfg.RequireMTLS, cfg, state);
  if (!client) return base::fail(client.error());
  auto body = executor::encodeServerAllocationSyncRequest(state.server_id, allocations.observations());
  auto posted = postJSON(ctx, *client, cfg.Manager + std::string(domain::kAllocationSyncPath), std::move(body),
                         *headers);
  if (!posted) return base::fail(posted.error());
  // The reply's body goes into the error, and a refused sync leaves the allocations as they were.
  if (posted->status != domain::kSyncSuccessStatus) return base::fail(managerStatusError(posted->status, posted->body));
  auto desired = executor::decodeServerAllocationSyncResponse(posted->body);
  if (!desired) return base::fail(desired.error());
  // The clock is read after the round trip, so time spent waiting for the Manager counts towards
  // the listing's age.
  return allocations.reconcile(ctx, *desired, listingForSync(std::move(listed), base::Context::Clock::now()));
}

}  // namespace agent
