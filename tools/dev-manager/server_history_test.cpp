/*
 * Feeds request bodies as JSON text into a history and checks what its view returns. Two helpers
 * build heartbeats and network syncs with numbered values, so a test can tell which entries were
 * dropped and which were kept. The tests cover order, limits, separation between servers, and what
 * survives a body that does not decode.
 */
#include "dev-manager/server_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace devmanager {
namespace {

using ::testing::HasSubstr;

// A fixed start time keeps the tests independent of the real clock.
const base::Time kStart{1767225600, 0, 0};

// Doubled braces are how the format string writes literal ones; the single pair takes the number.
std::string heartbeatWithCpu(double cpu) {
  return fmt::format(R"({{"agent_version":"0.2.13","telemetry":{{"cpu_percent":{}}}}})", cpu);
}

// Builds one sync whose events are named from r<first> to r<first + count - 1>, so (2, 200) gives
// r2 to r201. No comma goes before the first event, which keeps the JSON valid.
std::string failoverSync(int first, int count) {
  std::string events;
  for (int i = first; i < first + count; ++i) {
    events += fmt::format(R"({}{{"to_relay_attachment_id":"r{}","reason":"primary_unhealthy","at":"2026-01-01T00:00:00Z"}})",
                          events.empty() ? "" : ",", i);
  }
  return R"({"observations":[{"network_domain_id":"nd-1","status":"ready","relay_failovers":[)" + events + "]}]}";
}

TEST(ServerHistory, KeepsTheLatestSamplesInOrder) {
  serverHistory history(3);
  // Five heartbeats with CPU values 0 to 4 go into a ring of 3, so 0 and 1 drop out and index i
  // holds i + 2.
  for (int i = 0; i < 5; ++i) history.recordHeartbeat("srv-1", heartbeatWithCpu(i), kStart.add(std::chrono::seconds(i)));
  auto samples = history.view("srv-1").samples;
  ASSERT_EQ(samples.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(samples[i].reading.cpuPercent, double(i + 2));
    EXPECT_EQ(samples[i].receivedAt.unixSeconds, kStart.unixSeconds + int64_t(i) + 2);
  }
  EXPECT_TRUE(history.view("srv-2").samples.empty()) << "servers do not share samples";
}

TEST(ServerHistory, AHeartbeatThatDoesNotDecodeKeepsTheFactsBefore) {
  serverHistory history;
  history.recordHeartbeat("srv-1", heartbeatWithCpu(5), kStart);
  // The telemetry is well formed, but agent_version has the wrong type, so the whole body must be
  // rejected.
  history.recordHeartbeat("srv-1", R"({"agent_version":false,"telemetry":{"cpu_percent":9}})", kStart);
  auto view = history.view("srv-1");
  EXPECT_THAT(view.heartbeatError, HasSubstr("agent_version"));
  ASSERT_TRUE(view.lastReport);
  EXPECT_EQ(view.lastReport->facts.agentVersion, "0.2.13");
  EXPECT_EQ(view.samples.size(), 1u) << "no sample from a body that does not decode";

  history.recordHeartbeat("srv-1", heartbeatWithCpu(6), kStart);
  EXPECT_EQ(history.view("srv-1").heartbeatError, "") << "the next good heartbeat clears it";
}

TEST(ServerHistory, FailoversAccumulateOverTheRunAndStayBounded) {
  serverHistory history;
  history.recordNetworkSync("srv-1", failoverSync(0, 2));
  // A later sync without failovers replaces the network observations but must leave the gathered
  // failovers alone.
  history.recordNetworkSync("srv-1", R"({"observations":[{"network_domain_id":"nd-1","status":"ready"}]})");
  auto view = history.view("srv-1");
  ASSERT_EQ(view.failovers.size(), 2u) << "agents report each event once; the console keeps them";
  EXPECT_EQ(view.failovers[1].toRelay, "r1");
  ASSERT_TRUE(view.networks);
  EXPECT_TRUE(view.networks->at(0).relayFailovers.empty());

  // Two events are already held and 200 more arrive. That makes 202, so r0 and r1 are dropped and
  // r2 to r201 remain.
  history.recordNetworkSync("srv-1", failoverSync(2, int(kRelayFailoversKept)));
  auto failovers = history.view("srv-1").failovers;
  ASSERT_EQ(failovers.size(), kRelayFailoversKept);
  EXPECT_EQ(failovers.front().toRelay, "r2");
  EXPECT_EQ(failovers.back().toRelay, "r" + std::to_string(kRelayFailoversKept + 1));
}

TEST(ServerHistory, ObservationsThatDoNotDecodeAreReportedAndTheLastGoodOnesKept) {
  serverHistory history;
  EXPECT_FALSE(history.view("srv-1").allocations) << "no sync yet";
  history.recordAllocationSync("srv-1", R"({"observations":[{"allocation_id":"a1","observed_state":"running"}]})");
  // An object where an array is expected: the JSON is valid but the shape is wrong.
  history.recordAllocationSync("srv-1", R"({"observations":{}})");
  auto view = history.view("srv-1");
  EXPECT_THAT(view.allocationError, HasSubstr("observations"));
  ASSERT_TRUE(view.allocations);
  EXPECT_EQ(view.allocations->at(0).allocationId, "a1");

  // Network errors have their own field, apart from the allocation error set above.
  history.recordNetworkSync("srv-1", "not json");
  EXPECT_THAT(history.view("srv-1").networkError, HasSubstr("decode network sync"));
}

}  // namespace
}  // namespace devmanager
