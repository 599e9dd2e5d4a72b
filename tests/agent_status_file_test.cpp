// The live status file of the built agent as a process: what it says after
// heartbeats that pass and fail, and what a stop in mid-heartbeat leaves.
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "fake_manager.h"
#include "support/child_process.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::eventually;

// Starts the agent program as a child process against a fake Manager and reads its status JSON
// back from disk. The fixture holds the paths, the Manager and the command line. statusPart and
// text reduce the file to plain values and turn missing data into empty ones, so the tests can
// poll before the file exists. One test switches the Manager's heartbeat reply between 200 and 500
// and watches the recorded outcome follow. The other holds a heartbeat open while SIGTERM arrives
// and reads the file after the exit.
const std::string kAgentProgram = testsupport::builtProgram("ondrel-server-agent");

// One part of the status file ("heartbeat", "control", ...), or an empty
// object while the file is missing or half-read.
boost::json::object statusPart(const std::string& path, const char* part) {
  // The error_code overload keeps exists() from throwing; a failed lookup counts as a missing
  // file.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto value = base::json::parse(testsupport::readFile(path));
  if (!value || !value->is_object()) return {};
  const auto* found = value->as_object().if_contains(part);
  return found && found->is_object() ? found->as_object() : boost::json::object{};
}

// An absent key, a value that is not a string and an empty string all come back as "", so a check
// against "" also passes when the key is missing.
std::string text(const boost::json::object& object, const char* key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : "";
}

// Members are built in declaration order and destroyed in reverse: the directory comes first
// because the paths derive from it, and it outlasts the Manager.
class AgentStatusFile : public ::testing::Test {
 protected:
  // Each call launches a new process on the same state and status paths. The one-second heartbeat
  // lets several beats fit into the 15 s polls below.
  std::unique_ptr<ChildProcess> start() {
    std::vector<std::string> args = {kAgentProgram,        "--manager",       manager.url(),         "--pool",
                                     "p1",          "--hostname",      "host-1",              "--state",
                                     statePath,     "--tls-ca",        caPath,                "--heartbeat",
                                     "1s",          "--docker-binary", dir.file("no-docker"), "--storage-node=false",
                                     "--storage-gateway-key-file",     dir.file("no-key"),    "--allow-non-root",
                                     "--status-file", statusPath};
    return std::make_unique<ChildProcess>(args, dir.file("agent.log"), dir.file("agent.err"));
  }

  std::string heartbeatOutcome() { return text(statusPart(statusPath, "heartbeat"), "outcome"); }

  testsupport::TempDir dir;
  std::string caPath = dir.file("ca.pem");
  std::string statePath = dir.file("state/server-agent.json");
  std::string statusPath = dir.file("run/ondrel/status.json");
  // Must stay below caPath, which its constructor takes; moved above it, it would receive a string
  // not yet constructed.
  testsupport::FakeManager manager{caPath};
};

TEST_F(AgentStatusFile, FollowsHeartbeatsThatPassAndFail) {
  auto agent = start();
  ASSERT_TRUE(eventually([&] { return heartbeatOutcome() == "ok"; }, 15s)) << agent->output();

  struct stat file {}, directory {};
  ASSERT_EQ(::stat(statusPath.c_str(), &file), 0);
  ASSERT_EQ(::stat(dir.file("run/ondrel").c_str(), &directory), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
  // comparison is exact: an extra group or world bit fails it.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(directory.st_mode & 07777, 0700u);

  auto about = statusPart(statusPath, "agent");
  EXPECT_EQ(text(about, "version"), "0.2.13");
  EXPECT_EQ(about.at("pid").as_int64(), agent->pid());
  EXPECT_EQ(text(about, "heartbeat_interval"), "1s");
  auto beat = statusPart(statusPath, "heartbeat");
  EXPECT_EQ(beat.at("http_status").as_int64(), 200);
  EXPECT_EQ(text(beat, "error"), "");
  // Compared as strings, which follows time order as long as both stamps share one fixed-width
  // format and zone. A missing next_due_at reads as "" and fails here.
  EXPECT_LT(text(beat, "last_at"), text(beat, "next_due_at"));
  // This Manager has no control endpoint: the session drops with why.
  ASSERT_TRUE(eventually([&] { return text(statusPart(statusPath, "control"), "state") == "disconnected"; }, 15s));
  EXPECT_NE(text(statusPart(statusPath, "control"), "error"), "");

  manager.setHeartbeatStatus(500);
  ASSERT_TRUE(eventually([&] { return heartbeatOutcome() == "failed"; }, 15s)) << agent->output();
  // statusPart returns a copy, so the part has to be read again after the outcome changes.
  beat = statusPart(statusPath, "heartbeat");
  EXPECT_EQ(beat.at("http_status").as_int64(), 500);
  EXPECT_NE(text(beat, "error").find("500"), std::string::npos) << text(beat, "error");

  manager.setHeartbeatStatus(200);
  ASSERT_TRUE(eventually([&] { return heartbeatOutcome() == "ok"; }, 15s));
  // A beat that passes must also clear the error text left by the failed one.
  EXPECT_EQ(text(statusPart(statusPath, "heartbeat"), "error"), "");
  agent->signal(SIGTERM);
  // No exit status within 10 s becomes -1, which fails the comparison with 0 just as a bad exit
  // does.
  EXPECT_EQ(agent->wait(10s).value_or(-1), 0);
}

TEST_F(AgentStatusFile, AHeartbeatCutShortByTheStopIsNoFailure) {
  // Shared with the Manager's handler, which may still be waking up from
  // its wait when this test body has returned.
  struct heldHeartbeat {
    // Guards both flags; each side changes or tests them with this mutex held.
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    bool released = false;
  };
  auto held = std::make_shared<heldHeartbeat>();
  manager.onHeartbeat([held] {
    std::unique_lock lock(held->mutex);
    held->arrived = true;
    held->changed.notify_all();
    // wait() gives up the mutex while blocked, which lets the test body lock it to see arrived and
    // later to set released.
    held->changed.wait(lock, [&] { return held->released; });
  });
  auto agent = start();
  {
    std::unique_lock lock(held->mutex);
    // The predicate is tested before blocking, so a heartbeat that arrived before this line is not
    // missed.
    ASSERT_TRUE(held->changed.wait_for(lock, 15s, [&] { return held->arrived; })) << agent->output();
  }
  agent->signal(SIGTERM);
  // The exit is awaited while the heartbeat is still held. Releasing it first would let the
  // Manager answer, and the beat could end as an ordinary success.
  auto status = agent->wait(10s);
  {
    std::lock_guard lock(held->mutex);
    held->released = true;
    held->changed.notify_all();
  }
  EXPECT_EQ(status.value_or(-1), 0);
  EXPECT_EQ(agent->output().find("server heartbeat failed"), std::string::npos) << agent->output();
  // The process has ended, so one read is enough. The interrupted beat must be left neither "ok"
  // nor "failed".
  EXPECT_EQ(heartbeatOutcome(), "pending");
}

}  // namespace
