// The built agent with --executor: allocation syncs follow successful
// heartbeats only.
#include <gtest/gtest.h>
#include <signal.h>

#include "fake_manager.h"
#include "support/child_process.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// Runs the agent with its allocation executor on against a fake Manager and judges it by the
// requests that Manager recorded, the agent's log and its exit status. startAgent builds the
// command line both tests share, with files kept in the test's directory. The first test fails
// heartbeats, sees that no sync is sent, then lets them pass and inspects the first sync. The
// second plants an unreadable ledger before the start and expects the agent to exit before its
// first heartbeat.
constexpr const char* kHeartbeatPath = "/api/v1/infrastructure/heartbeat";
constexpr const char* kSyncPath = "/api/v1/infrastructure/sync";

// The agent with --executor; Docker's trust root kept inside the test's directory.
testsupport::ChildProcess startAgent(const testsupport::TempDir& dir, const testsupport::FakeManager& manager) {
  // Any program stands in for Docker: the fake Manager asks for no allocation.
  testsupport::writeScript(dir.file("docker"), "exit 0\n");
  // The --tls-ca path must be the one the caller gave the FakeManager, ca.pem in the same
  // directory. Both output streams go to one log file.
  return testsupport::ChildProcess({testsupport::builtProgram("ondrel-server-agent"),
                                    "--manager",
                                    manager.url(),
                                    "--pool",
                                    "p1",
                                    "--hostname",
                                    "host-1",
                                    "--state",
                                    dir.file("state.json"),
                                    "--tls-ca",
                                    dir.file("ca.pem"),
                                    "--heartbeat",
                                    "1s",
                                    "--docker-binary",
                                    dir.file("docker"),
                                    "--executor",
                                    "--allocation-state",
                                    dir.file("allocations.json"),
                                    "--status-file",
                                    dir.file("run/status.json"),
                                    "--storage-node=false",
                                    "--allow-non-root"},
                                   dir.file("agent.log"), dir.file("agent.log"),
                                   {"ONDREL_CLUSTER_DOCKER_CERTS_D=" + dir.file("certs.d")});
}

TEST(AllocationSyncProcess, SyncsOnlyAfterASuccessfulHeartbeat) {
  testsupport::TempDir dir;
  testsupport::FakeManager manager{dir.file("ca.pem")};
  // Set before the agent starts, so that its very first heartbeat already fails.
  manager.setHeartbeatStatus(500);
  testsupport::ChildProcess agent = startAgent(dir, manager);

  // Waiting for three failed beats gives the empty sync list below some meaning: a sync tied to
  // the beat's timing instead of its success would have had several chances to show up.
  ASSERT_TRUE(eventually([&] { return manager.requestsTo(kHeartbeatPath).size() >= 3; }, 20s)) << agent.output();
  EXPECT_TRUE(manager.requestsTo(kSyncPath).empty());

  manager.setHeartbeatStatus(200);
  ASSERT_TRUE(eventually([&] { return !manager.requestsTo(kSyncPath).empty(); }, 20s)) << agent.output();
  // The first sync recorded, so the identity checked below has to be in place from the start.
  auto sync = manager.requestsTo(kSyncPath).front();
  // An exact match: with no allocations to report, the body carries the server id alone, and an
  // additional field would fail here.
  EXPECT_EQ(sync.body, R"({"server_id":"srv-1"})");
  EXPECT_EQ(sync.authorization, "Bearer token-1");
  EXPECT_EQ(sync.serverID, "srv-1");

  // The fake Manager knows no sync endpoint: the failure is logged and the agent goes on.
  const std::string failure =
      "level=WARN msg=\"allocation sync failed\" err=\"Manager returned status 404: not found\"";
  // Polled because the Manager records the request before the agent has read the 404 and logged
  // it.
  EXPECT_TRUE(eventually([&] { return agent.output().find(failure) != std::string::npos; }, 20s)) << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(10s).value_or(-1), 0);
  // Taken after the exit, when the agent can add nothing more to the log.
  std::string log = agent.output();
  EXPECT_NE(log.find("level=INFO msg=\"allocation executor enabled\" state=" + dir.file("allocations.json")),
            std::string::npos)
      << log;
  // The Manager's CA, for Docker pulls from the Manager's own registry host.
  std::string host = manager.url().substr(std::string("https://").size());
  EXPECT_EQ(testsupport::readFile(dir.file("certs.d/" + host + "/ca.crt")), testsupport::readFile(dir.file("ca.pem")));
}

TEST(AllocationSyncProcess, ExecutorThatCannotStartEndsTheAgent) {
  testsupport::TempDir dir;
  testsupport::FakeManager manager{dir.file("ca.pem")};
  // Has to be written before the start, since the agent is expected to fail while loading it.
  testsupport::writeFile(dir.file("allocations.json"), "{broken");
  testsupport::ChildProcess agent = startAgent(dir, manager);
  // No signal is sent: the agent must end by itself with status 1, and a timeout becomes -1.
  EXPECT_EQ(agent.wait(20s).value_or(-1), 1) << agent.output();
  EXPECT_NE(agent.output().find("decode allocation ledger: "), std::string::npos) << agent.output();
  // An empty list shows that the ledger is decoded before any heartbeat goes out.
  EXPECT_TRUE(manager.requestsTo(kHeartbeatPath).empty());
}

}  // namespace
