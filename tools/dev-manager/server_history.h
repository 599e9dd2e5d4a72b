// What each server reported over this run, decoded, for the console: the
// facts of the last heartbeat, a bounded ring of telemetry samples, the
// last allocation and network observations, and the relay failovers seen.
// Lives only in memory; every list is bounded.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "dev-manager/agent_reports.h"

namespace devmanager {

// 12 minutes at one heartbeat a second, 2 hours at the default period.
inline constexpr size_t kTelemetrySamplesKept = 720;
inline constexpr size_t kRelayFailoversKept = 200;

struct telemetrySample {
  base::Time receivedAt;  // the Manager's clock: agents' clocks may disagree
  telemetryReading reading;
};

struct serverHistoryView {
  std::optional<heartbeatReport> lastReport;  // the last one that decoded
  std::string heartbeatError;                 // why the latest heartbeat did not decode
  std::vector<telemetrySample> samples;       // oldest first
  std::optional<std::vector<allocationObservation>> allocations;  // none before the first sync
  std::string allocationError;
  std::optional<std::vector<networkObservation>> networks;  // none before the first network sync
  std::string networkError;
  std::vector<relayFailover> failovers;  // oldest first
};

class serverHistory {
 public:
  explicit serverHistory(size_t samplesKept = kTelemetrySamplesKept) : samplesKept_(samplesKept) {}

  // Each takes the request body as the agent sent it.
  void recordHeartbeat(std::string_view serverId, std::string_view body, const base::Time& receivedAt);
  void recordAllocationSync(std::string_view serverId, std::string_view body);
  void recordNetworkSync(std::string_view serverId, std::string_view body);

  serverHistoryView view(std::string_view serverId) const;
  // The facts of the last heartbeat that decoded.
  std::optional<serverFacts> facts(std::string_view serverId) const;

 private:
  struct entry {
    std::optional<heartbeatReport> lastReport;
    std::string heartbeatError;
    std::deque<telemetrySample> samples;
    std::optional<std::vector<allocationObservation>> allocations;
    std::string allocationError;
    std::optional<std::vector<networkObservation>> networks;
    std::string networkError;
    std::deque<relayFailover> failovers;
  };

  entry& entryLocked(std::string_view serverId);

  size_t samplesKept_;
  mutable std::mutex mutex_;
  std::map<std::string, entry, std::less<>> servers_;  // by server id
};

}  // namespace devmanager
