// The built agent as a process: command line, start-up, enrollment,
// heartbeats and stopping, against a small Manager on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/proc.h"
#include "fake_manager.h"
#include "support/child_process.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::eventually;

const std::string kAgent = testsupport::builtProgram("ondrel-server-agent");

// The port is left at zero, so bind makes the kernel pick an unused one, and getsockname writes it
// back in network order. The socket is closed before returning because the agent has to bind the
// port itself.
uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connected socket, or -1.
int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Callers retry in a loop, so each failed attempt closes its own socket first. On success the
    // descriptor belongs to the caller.
    return -1;
  }
  return fd;
}

// Waits for the agent to exit, so it suits command lines that end on their own; one that started
// normal work would run into the time limit.
base::proc::Outcome runAgent(std::vector<std::string> args, std::vector<std::string> env = {}) {
  base::proc::Options options;
  options.argv = {kAgent};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.extraEnv = std::move(env);
  options.timeLimit = 20s;
  return base::proc::run(options);
}

TEST(AgentCommandLine, VersionAndExitStatuses) {
  auto version = runAgent({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // The version is written out here and again in the heartbeat test, so both places change
  // together with it.
  EXPECT_EQ(version.output, "0.2.13\n");

  // The option works only as the sole argument. Beside others it is parsed as an unknown flag, and
  // the message shows it with one dash although two were typed.
  auto versionAmongOthers = runAgent({"--version", "--pool", "p"});
  EXPECT_EQ(versionAmongOthers.exitCode, 2);
  // rfind with position 0 can match only at the start, so this compares a prefix and leaves the
  // rest of the usage text open.
  EXPECT_EQ(versionAmongOthers.errorOutput.rfind("flag provided but not defined: -version\nUsage of ondrel-server-agent:\n", 0),
            0u)
      << versionAmongOthers.errorOutput;

  // Asking for help is a success with status 0, although the text goes to the error stream.
  auto help = runAgent({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.errorOutput.find("  -label value\n    \tserver label as key=value; may be repeated\n"),
            std::string::npos);

  auto missing = runAgent({"--manager", "/", "--pool", "p"});
  EXPECT_EQ(missing.exitCode, 2);
  // One message names all three flags whichever is at fault: --pool was given here and is listed
  // all the same.
  EXPECT_EQ(missing.errorOutput, "--manager, --pool, and --hostname are required\n");

  testsupport::TempDir dir;
  // A directory cannot be read as a file even by root, so this fails in the same way for any user.
  // --allow-non-root takes the root check out of the way.
  auto keyDirectory = runAgent({"--pool", "p", "--storage-gateway-key-file", dir.path(), "--allow-non-root"});
  EXPECT_EQ(keyDirectory.exitCode, 2);
  EXPECT_EQ(keyDirectory.errorOutput.rfind("read storage gateway key: ", 0), 0u) << keyDirectory.errorOutput;
}

TEST(AgentCommandLine, RefusesToRunWithoutRoot) {
  if (geteuid() != 0 || !base::proc::found("setpriv")) GTEST_SKIP() << "needs root and setpriv to drop privileges";
  base::proc::Options options;
  // setpriv replaces itself with the agent after dropping privileges, so the exit status and error
  // output are the agent's own.
  options.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kAgent, "--pool", "p",
                  "--storage-gateway-key-file", ""};
  options.timeLimit = 20s;
  auto outcome = base::proc::run(options);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.errorOutput, "ondrel-server-agent must run as root\n");
}

class AgentProcess : public ::testing::Test {
 protected:
  // Tests depend on the layout: one overwrites index 2, the Manager's URL, and others erase the
  // exact string --storage-node=false. Arguments may also be appended, where a repeated flag
  // overrides the earlier value.
  std::vector<std::string> agentArgs(const std::string& pool = "p1") {
    // The slash after the URL is deliberate, since the state file must later hold the URL without
    // it. The docker binary and the key file named here do not exist, which gives runtime none and
    // no storage gateway.
    return {kAgent,          "--manager",      manager.url() + "/",  "--pool",          pool,
            "--hostname",    "host-1",         "--state",            statePath,       "--tls-ca",
            caPath,          "--heartbeat",    "1s",                 "--docker-binary", dir.file("no-docker"),
            "--storage-node=false", "--storage-gateway-key-file", dir.file("no-key"), "--allow-non-root",
            "--status-file", dir.file("run/status.json")};
  }

  // The arguments are built at the call, so a test that wants another state file sets statePath
  // before it. A second start in the same test works on the state the first one left.
  std::unique_ptr<ChildProcess> start(const std::string& pool = "p1") {
    return std::make_unique<ChildProcess>(agentArgs(pool), dir.file("agent.log"), dir.file("agent.err"));
  }

  // Returns -1 when the agent has not exited within 10 seconds, so a comparison with 0 fails for a
  // hang as well as for an error status.
  static int stop(ChildProcess& agent) {
    agent.signal(SIGTERM);
    return agent.wait(10s).value_or(-1);
  }

  // Members are initialised in order of declaration: the paths need dir, and manager needs caPath,
  // the same file the agent gets through --tls-ca. Keep this order.
  testsupport::TempDir dir;
  std::string caPath = dir.file("ca.pem");
  std::string statePath = dir.file("state/server-agent.json");
  testsupport::FakeManager manager{caPath};
};

TEST_F(AgentProcess, EnrollsWithSignedClaimsThenHeartbeatsAndStopsCleanly) {
  std::string stateAtFirstEnroll;
  // Runs while the Manager handles an enrollment, so the copy shows what was on disk before the
  // agent got an answer. The test reads it only after heartbeats have arrived, when that
  // enrollment is over.
  manager.onEnroll([&] {
    if (stateAtFirstEnroll.empty()) stateAtFirstEnroll = testsupport::readFile(statePath);
  });
  auto agent = start();
  ASSERT_TRUE(eventually([&] { return manager.requestsTo("/api/v1/infrastructure/heartbeat").size() >= 3; }, 15s))
      << agent->output();

  // The device key was on disk before the first attempt.
  EXPECT_NE(stateAtFirstEnroll.find("\"device_private_key\": \""), std::string::npos) << stateAtFirstEnroll;
  // The blank server_id shows that the copy was taken before the Manager had assigned one.
  EXPECT_NE(stateAtFirstEnroll.find("\"server_id\": \"\""), std::string::npos);

  auto enrollments = manager.requestsTo("/api/v1/infrastructure/enroll");
  ASSERT_EQ(enrollments.size(), 1u);
  EXPECT_TRUE(enrollments[0].signatureValid) << enrollments[0].body;
  // An enrolling agent has no token yet, so neither the header nor the body may carry one; the
  // signature on the claims identifies it.
  EXPECT_EQ(enrollments[0].authorization, "");
  EXPECT_EQ(enrollments[0].body.find("\"token\""), std::string::npos);

  auto beats = manager.requestsTo("/api/v1/infrastructure/heartbeat");
  EXPECT_EQ(beats[0].authorization, "Bearer token-1");
  EXPECT_EQ(beats[0].serverID, "srv-1");
  const std::string& body = beats[0].body;
  // The keys below are listed alphabetically, so rising positions prove the body is sorted.
  // Presence is checked separately because npos is the largest size_t: a last key that was absent
  // would still look sorted.
  std::vector<size_t> positions;
  for (const char* key : {"\"addresses\":", "\"agent_version\":\"0.2.13\"", "\"capabilities\":", "\"capacity\":",
                          "\"labels\":", "\"runtime\":\"none\"", "\"server_id\":\"srv-1\"", "\"telemetry\":"}) {
    positions.push_back(body.find(key));
    EXPECT_NE(positions.back(), std::string::npos) << key << " in " << body;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << body;
  EXPECT_NE(body.find("\"ondrel.cluster/failure-domain.hostname\":\"host-1\""), std::string::npos);
  // Measured from the second beat to the third, leaving out the first, which follows enrollment.
  // The interval is 1s; the bounds leave room for variation but would catch a skipped or doubled
  // beat.
  auto gap = beats[2].at - beats[1].at;
  EXPECT_GT(gap, 700ms);
  EXPECT_LT(gap, 1600ms);

  // Stops the agent before reading its log and state, so that both are complete and a late error
  // would be seen.
  EXPECT_EQ(stop(*agent), 0);
  const std::string log = agent->output();
  EXPECT_NE(log.find("level=INFO msg=\"server enrolled\" server_id=srv-1 pool_id=p1 runtime=none"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
  auto state = testsupport::readFile(statePath);
  EXPECT_NE(state.find("\"connection_token\": \"token-1\""), std::string::npos);
  EXPECT_NE(state.find("\"manager\": \"" + manager.url() + "\""), std::string::npos) << state;
}

TEST_F(AgentProcess, UnauthorizedHeartbeatReenrollsInTheSameCycleServerErrorDoesNot) {
  auto agent = start();
  ASSERT_TRUE(eventually([&] { return manager.requestsTo("/api/v1/infrastructure/heartbeat").size() >= 1; }));

  manager.setHeartbeatStatus(500);
  // Waiting for two more beats makes sure that the agent went through a further cycle with the
  // error in place before the enrollments are counted.
  size_t beatsBefore = manager.requestsTo("/api/v1/infrastructure/heartbeat").size();
  ASSERT_TRUE(eventually([&] { return manager.requestsTo("/api/v1/infrastructure/heartbeat").size() >= beatsBefore + 2; }));
  EXPECT_EQ(manager.requestsTo("/api/v1/infrastructure/enroll").size(), 1u);

  manager.setHeartbeatStatus(401);
  ASSERT_TRUE(eventually([&] { return manager.requestsTo("/api/v1/infrastructure/enroll").size() == 2; }));
  // Set back as soon as the second enrollment is seen; otherwise the next refused heartbeat would
  // cause a third.
  manager.setHeartbeatStatus(200);
  // The re-enrollment follows the refused heartbeat directly, before any other
  // beat; the control channel's dial attempts interleave and are left out.
  std::vector<testsupport::RecordedRequest> all;
  for (auto& request : manager.requests()) {
    if (request.path != "/api/v1/infrastructure/connect") all.push_back(std::move(request));
  }
  size_t enrollIndex = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == "/api/v1/infrastructure/enroll") enrollIndex = i;
  }
  // Zero would mean that no enrollment was found or nothing came before it, and enrollIndex - 1
  // would then wrap around.
  ASSERT_GT(enrollIndex, 0u);
  EXPECT_EQ(all[enrollIndex - 1].path, "/api/v1/infrastructure/heartbeat");
  // Half the heartbeat interval of 1s, so an agent that waited for its next cycle before enrolling
  // again would fail.
  EXPECT_LT(all[enrollIndex].at - all[enrollIndex - 1].at, 500ms);
  // The second enrollment's token has to replace the first in later heartbeats. The list cannot be
  // empty here, as heartbeats were seen above.
  ASSERT_TRUE(eventually([&] {
    auto beats = manager.requestsTo("/api/v1/infrastructure/heartbeat");
    return beats.back().authorization == "Bearer token-2";
  }));
  const std::string log = agent->output();
  EXPECT_NE(log.find("level=WARN msg=\"server heartbeat failed\" status=401 err=\"Manager returned status 401: "
                     "{\\\"error\\\":\\\"no\\\"}\""),
            std::string::npos)
      << log;
  EXPECT_EQ(stop(*agent), 0);
}

TEST_F(AgentProcess, IdentityBoundToAnotherPoolIsRefusedBeforeAnyRequest) {
  {
    // Leaves a state file bound to pool a. The process is stopped before the block ends, so the
    // count taken next cannot grow from its late requests.
    auto first = start("a");
    ASSERT_TRUE(eventually([&] { return manager.requestsTo("/api/v1/infrastructure/heartbeat").size() >= 1; }));
    EXPECT_EQ(stop(*first), 0);
  }
  size_t requestsBefore = manager.requests().size();
  auto second = start("b");
  // No signal is sent: the agent has to give up by itself with status 1.
  EXPECT_EQ(second->wait(10s), std::optional<int>(1));
  EXPECT_NE(second->output().find("level=ERROR msg=\"server agent stopped\" err=\"existing server identity is bound "
                                  "to a different Manager or pool\""),
            std::string::npos)
      << second->output();
  // An unchanged count shows that the state file alone was enough to refuse; the Manager was not
  // asked.
  EXPECT_EQ(manager.requests().size(), requestsBefore);
}

TEST_F(AgentProcess, CorruptStateStopsStartUpAndIsKept) {
  // JSON cut off after the key's name, as an interrupted write might leave it.
  testsupport::writeFile(dir.file("state-corrupt.json"), "{\"device_private_key\": ");
  statePath = dir.file("state-corrupt.json");
  auto agent = start();
  EXPECT_EQ(agent->wait(10s), std::optional<int>(1));
  EXPECT_NE(agent->output().find("msg=\"server agent stopped\" err=\"decode server agent state: "), std::string::npos)
      << agent->output();
  // The content must survive unchanged: a fresh state written over it would destroy a device key
  // that might still be recovered.
  EXPECT_EQ(testsupport::readFile(statePath), "{\"device_private_key\": ");
  EXPECT_TRUE(manager.requests().empty());
}

TEST_F(AgentProcess, StopDuringEnrollmentBackOffEndsTheWaitAtOnce) {
  manager.setHeartbeatStatus(200);
  // Enrollment against a port nobody listens on keeps failing.
  std::vector<std::string> args = agentArgs();
  // Index 0 is the program and 1 is --manager, so this replaces the URL.
  args[2] = "https://127.0.0.1:1";
  ChildProcess agent(args, dir.file("agent.log"), dir.file("agent.err"));
  // Waits until the log announces a pause of 2s, so that the signal arrives during a wait and not
  // during an attempt.
  ASSERT_TRUE(eventually([&] { return agent.output().find("retry_in=2s") != std::string::npos; }));
  auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(agent), 0);
  // The bound is shorter than the announced 2s, so an agent that slept through its pause would
  // miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);
  EXPECT_EQ(agent.output().find("level=ERROR"), std::string::npos);
}

TEST_F(AgentProcess, StopSignalsRepeatedDuringTheStopGraceStillExitZero) {
  // A stalled upload keeps the gateway's shutdown busy, so the agent spends
  // its whole stop grace with the later signals arriving inside it.
  const uint16_t port = freeLoopbackPort();
  auto args = agentArgs();
  std::erase(args, std::string("--storage-node=false"));
  // The file ends in a newline and the request's header does not, so the upload is accepted only
  // if the agent trims the key.
  testsupport::writeFile(dir.file("gateway.key"), "secret-key\n", 0600);
  args.insert(args.end(), {"--storage-listen", "127.0.0.1:" + std::to_string(port), "--storage-node-root",
                           dir.file("pools"), "--storage-gateway-key-file", dir.file("gateway.key")});
  ChildProcess agent(args, dir.file("agent.log"), dir.file("agent.err"));
  ASSERT_TRUE(eventually([&] { return agent.output().find("storage data-plane gateway enabled") != std::string::npos; }))
      << agent.output();
  // The log line comes as the gateway task starts, maybe before it listens.
  int upload = -1;
  ASSERT_TRUE(eventually([&] { return (upload = connectLoopback(port)) >= 0; }));
  // Announces 10 bytes and sends 2, so the gateway keeps waiting for the other 8. The socket stays
  // open until the agent has exited, which keeps the request unfinished throughout.
  const std::string stalled =
      "PUT /v1/storage/p1/object/o1 HTTP/1.1\r\nHost: x\r\nX-Ondrel-Storage-Key: secret-key\r\n"
      "Content-Length: 10\r\n\r\nab";
  ASSERT_EQ(::write(upload, stalled.data(), stalled.size()), static_cast<ssize_t>(stalled.size()));
  // The pool's directory appears once the gateway has accepted the key and begun the upload, so
  // the stop meets a request in progress.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.file("pools/p1/objects")); }));

  agent.signal(SIGTERM);
  // Gives the first signal time to begin the shutdown, so the next two arrive during it and must
  // neither kill the agent nor change its status.
  std::this_thread::sleep_for(300ms);
  agent.signal(SIGTERM);
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(15s), std::optional<int>(0)) << agent.output();
  EXPECT_EQ(agent.output().find("level=ERROR"), std::string::npos) << agent.output();
  ::close(upload);
}

TEST_F(AgentProcess, StopEndsAWedgedDockerVersionQuery) {
  const std::string docker = dir.file("wedged-docker");
  // The marker file shows that the query has begun. exec turns the shell itself into sleep, so
  // ending the process the agent started ends the sleep too.
  testsupport::writeScript(docker, "echo started >> " + dir.file("docker-started") + "\nexec sleep 60\n");
  auto args = agentArgs();
  // Finds the flag and replaces the value after it, which holds wherever the pair stands in the
  // list.
  args[std::find(args.begin(), args.end(), "--docker-binary") - args.begin() + 1] = docker;
  ChildProcess agent(args, dir.file("agent.log"), dir.file("agent.err"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.file("docker-started")); }));

  agent.signal(SIGTERM);
  // The limit of 10s is far below the script's 60s, so an agent that waited for the query to
  // finish would fail.
  EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output();
  EXPECT_EQ(agent.output().find("level=ERROR"), std::string::npos) << agent.output();
}

TEST_F(AgentProcess, StorageGatewayRunsOnlyWithAKey) {
  auto args = agentArgs();
  std::erase(args, std::string("--storage-node=false"));
  testsupport::writeFile(dir.file("gateway.key"), "  secret-key\n", 0600);
  args.insert(args.end(), {"--storage-listen", "127.0.0.1:0", "--storage-node-root", dir.file("pools")});
  {
    // Still carries the key path from agentArgs, which names no file. That must leave the gateway
    // off without stopping the agent.
    ChildProcess withoutKey(args, dir.file("nokey.log"), dir.file("nokey.err"));
    // A heartbeat shows that start-up is over, so the absence of any gateway line in the log means
    // it was not started.
    ASSERT_TRUE(eventually([&] { return manager.requestsTo("/api/v1/infrastructure/heartbeat").size() >= 1; }));
    EXPECT_EQ(stop(withoutKey), 0);
    EXPECT_EQ(withoutKey.output().find("gateway"), std::string::npos) << withoutKey.output();
  }
  // Repeats a flag already in the list; the later value is the one that counts.
  args.insert(args.end(), {"--storage-gateway-key-file", dir.file("gateway.key")});
  ChildProcess withKey(args, dir.file("key.log"), dir.file("key.err"));
  ASSERT_TRUE(eventually([&] {
    // The log gives the address as configured, so the port reads 0 and not the number the kernel
    // picked.
    return withKey.output().find("level=INFO msg=\"storage data-plane gateway enabled\" listen=127.0.0.1:0") !=
           std::string::npos;
  })) << withKey.output();
  EXPECT_EQ(stop(withKey), 0);
  EXPECT_EQ(withKey.output().find("level=ERROR"), std::string::npos) << withKey.output();
}

}  // namespace
