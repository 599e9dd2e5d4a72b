/*
 * Keeps the latest decoded reports of each server, in one map guarded by one mutex. The record
 * methods decode the body before they take the lock, so a slow decode does not hold up others. A
 * body that fails to decode only sets the error text of its kind; a good one clears that text and
 * replaces the data. Readers get copies.
 */
#include "dev-manager/server_history.h"

namespace devmanager {

// The caller must hold the mutex. An unknown server gets an empty entry, even if its first body
// does not decode. References into the map stay valid when other servers are added.
serverHistory::entry& serverHistory::entryLocked(std::string_view serverId) {
  auto it = servers_.find(serverId);
  if (it == servers_.end()) it = servers_.emplace(std::string(serverId), entry{}).first;
  return it->second;
}

void serverHistory::recordHeartbeat(std::string_view serverId, std::string_view body, const base::Time& receivedAt) {
  auto report = decodeHeartbeatReport(body);
  std::lock_guard lock(mutex_);
  entry& e = entryLocked(serverId);
  if (!report) {
    // The facts before stay on show; the plots get a gap.
    e.heartbeatError = report.error().message();
    return;
  }
  e.heartbeatError.clear();
  if (report->telemetry) {
    // Room is made before the push: with a limit of 3, the fourth sample pushes out the first. A
    // report without telemetry adds no sample.
    if (e.samples.size() >= samplesKept_) e.samples.pop_front();
    e.samples.push_back(telemetrySample{receivedAt, *report->telemetry});
  }
  // Must come last, since the move empties the report that the sample was copied from.
  e.lastReport = std::move(*report);
}

void serverHistory::recordAllocationSync(std::string_view serverId, std::string_view body) {
  auto observations = decodeAllocationObservations(body);
  std::lock_guard lock(mutex_);
  entry& e = entryLocked(serverId);
  if (!observations) {
    e.allocationError = observations.error().message();
    return;
  }
  e.allocationError.clear();
  e.allocations = std::move(*observations);
}

void serverHistory::recordNetworkSync(std::string_view serverId, std::string_view body) {
  auto observations = decodeNetworkObservations(body);
  std::lock_guard lock(mutex_);
  entry& e = entryLocked(serverId);
  if (!observations) {
    e.networkError = observations.error().message();
    return;
  }
  e.networkError.clear();
  // Agents report each failover once, so the run's history is kept here.
  for (const auto& network : *observations) {
    // Events are copied out before the observations are moved below. The limit counts events of
    // all the server's networks together.
    for (const auto& event : network.relayFailovers) {
      if (e.failovers.size() >= kRelayFailoversKept) e.failovers.pop_front();
      e.failovers.push_back(event);
    }
  }
  e.networks = std::move(*observations);
}

// Copies everything under one lock, so the parts of a view belong to the same moment and stay
// usable after later reports. An unknown server gives an empty view and no entry.
serverHistoryView serverHistory::view(std::string_view serverId) const {
  std::lock_guard lock(mutex_);
  auto it = servers_.find(serverId);
  if (it == servers_.end()) return {};
  const entry& e = it->second;
  return serverHistoryView{e.lastReport,
                           e.heartbeatError,
                           {e.samples.begin(), e.samples.end()},
                           e.allocations,
                           e.allocationError,
                           e.networks,
                           e.networkError,
                           {e.failovers.begin(), e.failovers.end()}};
}

// Empty for an unknown server and also for one whose heartbeats have all failed to decode.
std::optional<serverFacts> serverHistory::facts(std::string_view serverId) const {
  std::lock_guard lock(mutex_);
  auto it = servers_.find(serverId);
  if (it == servers_.end() || !it->second.lastReport) return std::nullopt;
  return it->second.lastReport->facts;
}

}  // namespace devmanager
