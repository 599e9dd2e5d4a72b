/*
 * Checks the three report decoders with literal JSON bodies. Complete bodies show that values land
 * in the right fields, sparse ones that missing parts leave defaults, and malformed ones that the
 * error message names the offending key. Each test asserts the result before dereferencing it, so
 * a failed decode ends that test with its message instead of reading a value that is not there.
 */
#include "dev-manager/agent_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace devmanager {
namespace {

using ::testing::HasSubstr;

// A heartbeat as the agent writes it, trimmed to a few entries per list.
constexpr std::string_view kHeartbeat = R"({
  "addresses": ["192.0.2.10", "2001:db8::10"],
  "agent_version": "0.2.13",
  "capabilities": {"ondrel.cluster/capability.root-shell": "v1"},
  "capacity": {"cpu_cores": 4, "memory_bytes": 8589934592, "disk_bytes": 107374182400},
  "labels": {"ondrel.cluster/failure-domain.hostname": "h1", "rack": "r7"},
  "runtime": "none",
  "server_id": "srv-1",
  "telemetry": {
    "cpu_percent": 12.5, "memory_used_bytes": 2147483648, "memory_total_bytes": 8589934592,
    "swap_used_bytes": 0, "swap_total_bytes": 1073741824, "disk_used_bytes": 53687091200,
    "disk_total_bytes": 107374182400, "disk_read_bytes": 1, "disk_write_bytes": 2,
    "disk_read_bytes_per_second": 0, "disk_write_bytes_per_second": 0,
    "network_rx_bytes": 100, "network_tx_bytes": 200,
    "network_rx_bytes_per_second": 1500.5, "network_tx_bytes_per_second": 300,
    "load_1": 0.42, "uptime_seconds": 3600, "process_count": 180, "tcp_connection_count": 12,
    "tcp_listen_count": 3, "docker_container_total": 2, "docker_container_running": 1,
    "temperature_c": 48.5,
    "filesystems": [{"device": "/dev/sda1", "mountpoint": "/", "fs_type": "ext4", "used_bytes": 1,
                     "total_bytes": 2, "read_only": false}],
    "collected_at": "2026-01-01T00:00:00.5Z"
  }
})";

// The sample also holds keys the decoder never reads, such as "filesystems" and "server_id", so
// success here shows too that unknown keys are tolerated.
TEST(AgentReports, HeartbeatFactsAndTelemetry) {
  auto report = decodeHeartbeatReport(kHeartbeat);
  ASSERT_TRUE(report) << report.error().message();
  const serverFacts& facts = report->facts;
  EXPECT_EQ(facts.agentVersion, "0.2.13");
  EXPECT_EQ(facts.runtime, "none");
  EXPECT_THAT(facts.addresses, testing::ElementsAre("192.0.2.10", "2001:db8::10"));
  EXPECT_EQ(facts.labels.at("rack"), "r7");
  EXPECT_EQ(facts.capabilities.size(), 1u);
  EXPECT_EQ(facts.cpuCores, 4);
  // 8589934592 is 8 GiB, or 2 to the power 33, which a 32-bit field could not hold.
  EXPECT_EQ(facts.memoryBytes, 8589934592);
  ASSERT_TRUE(report->telemetry);
  const telemetryReading& t = *report->telemetry;
  EXPECT_EQ(t.cpuPercent, 12.5);
  // 2147483648 is one more than the largest signed 32-bit integer.
  EXPECT_EQ(t.memoryUsedBytes, 2147483648);
  EXPECT_EQ(t.diskTotalBytes, 107374182400);
  EXPECT_EQ(t.networkReceiveRate, 1500.5);
  // The JSON holds the integer 300 while the field is a double, so whole numbers have to be
  // accepted for rates.
  EXPECT_EQ(t.networkSendRate, 300);
  EXPECT_EQ(t.load1, 0.42);
  EXPECT_EQ(t.uptimeSeconds, 3600);
  EXPECT_EQ(t.containersRunning, 1);
  // Comparing the optional with a number also proves presence, since an empty optional equals no
  // number.
  EXPECT_EQ(t.temperatureCelsius, 48.5);
  // The half second in "00:00:00.5Z" becomes 500000000 nanoseconds, kept apart from the whole
  // seconds.
  EXPECT_EQ(t.collectedAt.nanos, 500000000);
}

// Two kinds of absence are covered: a body with no telemetry at all, and telemetry whose
// temperature is an explicit null.
TEST(AgentReports, MissingPartsStayEmpty) {
  auto bare = decodeHeartbeatReport(R"({"server_id":"srv-1"})");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_FALSE(bare->telemetry);
  EXPECT_TRUE(bare->facts.addresses.empty());

  auto noSensor = decodeHeartbeatReport(R"({"telemetry":{"cpu_percent":1,"temperature_c":null}})");
  ASSERT_TRUE(noSensor) << noSensor.error().message();
  // The reading itself must survive; only its temperature is left empty.
  ASSERT_TRUE(noSensor->telemetry);
  EXPECT_FALSE(noSensor->telemetry->temperatureCelsius);
}

TEST(AgentReports, WrongTypesFailNamingTheKey) {
  struct testCase {
    std::string body;
    std::string message;
  };
  // The first row is valid JSON but not an object, so it fails before any key is read and only the
  // outer context can be checked. The other rows each break one value, at the top level or one
  // level down, and expect its key or that of the enclosing map.
  for (const auto& c : std::vector<testCase>{
           {"[]", "decode heartbeat"},
           {R"({"agent_version":7})", "agent_version"},
           {R"({"capacity":{"cpu_cores":"four"}})", "cpu_cores"},
           {R"({"labels":{"a":1}})", "labels"},
           {R"({"telemetry":{"cpu_percent":"high"}})", "cpu_percent"},
           {R"({"telemetry":{"collected_at":"yesterday"}})", "collected_at"},
       }) {
    auto report = decodeHeartbeatReport(c.body);
    ASSERT_FALSE(report) << c.body;
    EXPECT_THAT(report.error().message(), HasSubstr(c.message)) << c.body;
  }
}

// Each record leaves out one optional text: the first has no "last_error", the second no
// "runtime_id".
TEST(AgentReports, AllocationObservations) {
  auto observed = decodeAllocationObservations(
      R"({"server_id":"srv-1","observations":[)"
      R"({"allocation_id":"a1","placement_epoch":3,"observed_state":"running","runtime_id":"c0ffee"},)"
      R"({"allocation_id":"a2","placement_epoch":1,"observed_state":"failed","last_error":"image not found"}]})");
  ASSERT_TRUE(observed) << observed.error().message();
  ASSERT_EQ(observed->size(), 2u);
  EXPECT_EQ((*observed)[0].placementEpoch, 3);
  EXPECT_EQ((*observed)[0].runtimeId, "c0ffee");
  EXPECT_EQ((*observed)[1].lastError, "image not found");

  // A sync without the list is a valid report of nothing.
  EXPECT_TRUE(decodeAllocationObservations(R"({"server_id":"srv-1"})")->empty());
  auto bad = decodeAllocationObservations(R"({"observations":[{"placement_epoch":"x"}]})");
  ASSERT_FALSE(bad);
  // The bad key sits inside a list item, so its name must survive the wrapping added for the list
  // and the report.
  EXPECT_THAT(bad.error().message(), HasSubstr("placement_epoch"));
}

// The second peer path gives no endpoint or handshake age, yet it still counts as an entry.
TEST(AgentReports, NetworkObservationsWithPathsAndFailovers) {
  auto observed = decodeNetworkObservations(R"({"observations":[{
      "network_domain_id":"nd-1","applied_generation":4,"status":"ready",
      "peer_paths":[{"public_key":"pk-a","mode":"direct","endpoint":"192.0.2.1:51820","handshake_age_seconds":7},
                    {"public_key":"pk-b","mode":"unreachable"}],
      "relay_failovers":[{"from_relay_attachment_id":"r1","to_relay_attachment_id":"r2",
                          "reason":"primary_unhealthy","at":"2026-01-01T00:01:00Z"}]}]})");
  ASSERT_TRUE(observed) << observed.error().message();
  ASSERT_EQ(observed->size(), 1u);
  const networkObservation& n = (*observed)[0];
  EXPECT_EQ(n.appliedGeneration, 4);
  ASSERT_EQ(n.peerPaths.size(), 2u);
  EXPECT_EQ(n.peerPaths[0].handshakeAgeSeconds, 7);
  EXPECT_EQ(n.peerPaths[1].mode, "unreachable");
  ASSERT_EQ(n.relayFailovers.size(), 1u);
  // The id appears only on the enclosing observation, so this shows it was copied down into the
  // event.
  EXPECT_EQ(n.relayFailovers[0].domainId, "nd-1") << "each event knows its network";
  EXPECT_EQ(n.relayFailovers[0].toRelay, "r2");
  // 1767225600 is the start of 2026 in UTC, and the event is one minute later.
  EXPECT_EQ(n.relayFailovers[0].at.unixSeconds, 1767225660);

  // The number 5 is not an object, so the nested list fails although the observation's own fields
  // are good.
  auto bad = decodeNetworkObservations(R"({"observations":[{"network_domain_id":"nd-1","peer_paths":[5]}]})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("peer_paths"));
}

}  // namespace
}  // namespace devmanager
