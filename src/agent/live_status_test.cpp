/*
 * Checks the agent's status from two sides: encoding and decoding a whole status as JSON, and the
 * board that updates it as the agent reports events. The board tests feed events with fixed times,
 * then read the result back from the file through loadLiveStatus or from memory through snapshot.
 * Boards built on an empty or unwritable path are checked through snapshot alone.
 */
#include "agent/live_status.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

base::Time at(int64_t unixSeconds) { return base::Time{unixSeconds, 0, 0}; }

TEST(LiveStatus, RoundTripsEveryPartAndWritesUnsetTimesAsNull) {
  // The upgrade part keeps its starting value, so the text has an unset time to carry next to the
  // set ones.
  liveStatus status = startingLiveStatus("", at(1'800'000'000), 30s);
  status.heartbeat = {"failed", at(1'800'000'010), 503, "Manager returned status 503: busy", at(1'800'000'040)};
  status.control = {"connected", at(1'800'000'005), ""};
  status.gateway.listen = "127.0.0.1:18480";
  status.enrollment = {"Manager returned status 502: bad gateway", at(1'800'000'060)};
  // KEY-B has an empty endpoint and a zero handshake time, which must come out as null and not as
  // a date in 1970.
  status.networks = {{"nd-1", "ondrelwg1", {{"KEY-A", "direct", "192.0.2.7:51820", at(1'800'000'020)},
                                            {"KEY-B", "unreachable", "", {}}}}};
  const std::string text = encodeLiveStatus(status);
  EXPECT_NE(text.find("\"at\": null"), std::string::npos) << text;  // no upgrade yet

  auto decoded = decodeLiveStatus(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Encoding the decoded status again compares every encoded field at once. It would miss a field
  // that both directions drop, which is why the checks below compare single values with the input.
  EXPECT_EQ(encodeLiveStatus(*decoded), text);
  EXPECT_EQ(decoded->agent.heartbeatInterval, 30s);
  EXPECT_EQ(decoded->heartbeat.httpStatus, 503);
  EXPECT_TRUE(decoded->upgrade.at.isZero());
  EXPECT_EQ(decoded->networks, status.networks);
  EXPECT_EQ(decoded->enrollment.error, status.enrollment.error);
  EXPECT_TRUE(decoded->enrollment.nextAttemptAt.equal(status.enrollment.nextAttemptAt));
  EXPECT_NE(text.find("\"latest_handshake_at\": null"), std::string::npos) << text;
  // A file of an agent that reported no networks yet.
  auto older = decodeLiveStatus(R"({"format": 1})");
  // Parts absent from the text decode to their defaults instead of failing, so a file holding
  // nothing but the format still loads.
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_TRUE(older->networks.empty());
  EXPECT_TRUE(older->enrollment.error.empty());
  EXPECT_TRUE(older->enrollment.nextAttemptAt.isZero());
}

TEST(LiveStatus, RefusesAnotherFormatAndWrongTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"format": 2})", "format 2"},
      {R"({"format": 1, "heartbeat": {"http_status": "200"}})", "http_status"},
      {R"({"format": 1, "agent": {"heartbeat_interval": "soon"}})", "heartbeat_interval"},
      {R"([1])", "status file"},
      {R"({"format": 1, "networks": {}})", "networks"},
      {R"({"format": 1, "networks": [{"domain": "nd-1", "interface": "wg\u001b[2J"}]})", "control character"},
      {R"({"format": 1, "networks": [{"domain": "nd-1", "peers": [{"public_key": "K", "path": "direct\n"}]}]})",
       "control character"},
      {R"({"format": 1, "networks": [{"domain": "nd-1", "peers": [{"latest_handshake_at": 5}]}]})",
       "latest_handshake_at"},
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = decodeLiveStatus(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_NE(decoded.error().message().find(expected), std::string::npos) << decoded.error().message();
  }
}

TEST(LiveStatusBoard, WritesAtOnceForTheOwnerOnlyAndCarriesTheLastUpgradeOverARestart) {
  testsupport::TempDir dir;
  const std::string path = dir.file("run/ondrel-cluster/status.json");
  {
    liveStatusBoard board(path, startingLiveStatus(path, at(1'800'000'000), 60s));
    struct stat info {};
    // No event has been reported yet, so the constructor itself must have written the file.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits beside the permissions, so the mode
    // has to match exactly.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(dir.file("run/ondrel-cluster").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    board.upgradeEnded(at(1'800'000'100), true, "installed 0.2.14");
  }
  // The inner scope has destroyed the first board, as a restart would. The old upgrade result has
  // to be read before the new board's first write replaces the file that holds it.
  liveStatusBoard restarted(path, startingLiveStatus(path, at(1'800'000'200), 60s));
  auto loaded = loadLiveStatus(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->upgrade.outcome, "succeeded");
  EXPECT_EQ(loaded->upgrade.message, "installed 0.2.14");
  // Only the upgrade is carried over: the heartbeat starts again as pending and startedAt is the
  // new start.
  EXPECT_EQ(loaded->heartbeat.outcome, "pending");
  EXPECT_TRUE(loaded->agent.startedAt.equal(at(1'800'000'200)));
}

TEST(LiveStatusBoard, RetriedEnrollmentKeepsTheFileCurrentUntilEnrolled) {
  testsupport::TempDir dir;
  const std::string path = dir.file("status.json");
  liveStatusBoard board(path, startingLiveStatus(path, at(1'800'000'000), 1s));
  board.enrollmentFailed(at(1'800'000'100), "Manager returned status 503: busy", at(1'800'000'160));
  auto waiting = loadLiveStatus(path);
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_TRUE(waiting->agent.updatedAt.equal(at(1'800'000'100)));
  EXPECT_EQ(waiting->enrollment.error, "Manager returned status 503: busy");
  EXPECT_TRUE(waiting->enrollment.nextAttemptAt.equal(at(1'800'000'160)));

  // Success clears both the error and the next attempt, and moves updatedAt from 1'800'000'100 to
  // 1'800'000'170.
  board.enrolled(at(1'800'000'170));
  auto enrolled = loadLiveStatus(path);
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_TRUE(enrolled->enrollment.error.empty());
  EXPECT_TRUE(enrolled->enrollment.nextAttemptAt.isZero());
  EXPECT_TRUE(enrolled->agent.updatedAt.equal(at(1'800'000'170)));
}

TEST(LiveStatusBoard, ControlKeepsTheTimeItFirstDroppedAcrossFailedDials) {
  liveStatusBoard board("", startingLiveStatus("", at(100), 60s));
  board.controlConnected(at(110));
  board.controlDropped(at(120), "read: end of stream");
  // This drop finds the control connection already down: the newer error replaces the old one,
  // while since stays at 120 and does not move to 125.
  board.controlDropped(at(125), "dial: connection refused");
  auto status = board.snapshot();
  EXPECT_EQ(status.control.state, "disconnected");
  EXPECT_TRUE(status.control.since.equal(at(120)));
  EXPECT_EQ(status.control.error, "dial: connection refused");
  board.controlConnected(at(130));
  EXPECT_EQ(board.snapshot().control.error, "");
}

TEST(LiveStatusBoard, AnUnwritablePathLeavesTheAgentRunning) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("file"), "x");
  // A regular file stands where the status file's directory belongs, so no write can succeed.
  // Construction and later reports must still return and keep the status in memory.
  liveStatusBoard board(dir.file("file/status.json"), startingLiveStatus("", at(100), 60s));
  board.heartbeatEnded(at(101), 200, "", at(161));
  EXPECT_EQ(board.snapshot().heartbeat.outcome, "ok");
}

TEST(LiveStatusBoard, ALargeMeshStaysReadable) {
  testsupport::TempDir dir;
  const std::string path = dir.file("status.json");
  liveStatusBoard board(path, startingLiveStatus("", at(1'800'000'000), 60s));
  liveStatus::networkPart network{"nd-1", "ondrelwg1", {}};
  for (int i = 0; i < 1000; ++i) {
    // The running number makes each key unique, 44 to 46 characters long. With 1000 such peers the
    // file grows large enough to show a size limit in the loader that is too small for a big mesh.
    std::string key = std::string(43, 'A') + std::to_string(i);
    network.peers.push_back({key, "direct", "203.0.113.7:51820", at(1'800'000'000)});
  }
  board.setNetworks({network});
  auto loaded = loadLiveStatus(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->networks.at(0).peers.size(), 1000u);
}

}  // namespace
}  // namespace agent
