// The control websocket of the dev Manager driven through the admin
// command: first with the test playing the agent, then with the agent binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <future>

#include "base/crypto.h"
#include "base/json.h"
#include "e2e/control_client.h"
#include "e2e/fixture.h"
#include "e2e/manager_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::eventually;

// Flip once the agent binary runs its control session.
constexpr bool kAgentHasControlChannel = true;

// One message from the Manager: its type and, beside it in the same JSON object, the record it
// carries. Both stay empty when nothing usable arrived, so the test's check of the type fails.
struct controlMessage {
  std::string type;
  boost::json::object record;
};

// Reads the next message and returns its type and the record it carries.
controlMessage nextMessage(controlClient& client, std::string_view recordKey) {
  auto text = client.read(10s);
  if (!text) return {};
  auto value = base::json::parse(*text);
  if (!value || !value->is_object()) return {};
  auto& object = value->get_object();
  controlMessage message;
  (void)base::json::readString(object, "type", message.type);
  // The record's key differs from the type, for example shell_open against shell.open, so the
  // caller names it; a missing key leaves the record empty.
  if (auto* record = object.if_contains(recordKey); record && record->is_object()) message.record = record->get_object();
  return message;
}

std::string field(const boost::json::object& record, std::string_view key) {
  std::string value;
  (void)base::json::readString(record, key, value);
  return value;
}

// Without a newline find() gives npos and substr() returns the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Holds what the control tests share: an enrollment made by the test, a dial with its credentials,
// a wait for the Manager's view of the connection, and admin commands run in the background while
// the test answers as the agent.
class ControlTest : public EndToEndTest {
 protected:
  // A server enrolled by the test itself, which then plays its agent.
  enrolled enrollFakeAgent() {
    // No agent process is started: the test posts the enrollment itself and keeps the decoded
    // server id and token for dial().
    auto client = managerClient(manager().caPath());
    return decodeEnrollment(
        post(client, manager().managerURL() + "/api/v1/infrastructure/enroll", enrollmentBody(testDevice::make())).body);
  }

  std::unique_ptr<controlClient> dial(const enrolled& server, int* status = nullptr) {
    return controlClient::dial(manager().port(), testsupport::readFile(manager().caPath()), server.serverId,
                               server.token, status);
  }

  // Asks the Manager's listing rather than the websocket. An unlisted server satisfies neither
  // value, so waiting for false still needs the server to be known.
  bool awaitConnected(const std::string& serverId, bool connected = true) {
    return eventually(
        [&] {
          auto s = manager().server(serverId);
          return s && s->connected == connected;
        },
        kWait);
  }

  // These commands wait for the agent's answer, and the test is that agent, so they must run on
  // another thread. A future from std::async waits in its destructor, so a test that leaves early
  // still waits for the command to end.
  std::future<base::proc::Outcome> adminLater(std::vector<std::string> args) {
    return std::async(std::launch::async, [this, args] { return manager().adminCommand(args); });
  }
};

TEST_F(ControlTest, UpgradeNeedsTheServersCredentials) {
  ASSERT_TRUE(startManager().ready());
  auto server = enrollFakeAgent();
  ASSERT_FALSE(server.token.empty());
  // The server id stays the same, so only the changed token can cause the refusal.
  enrolled wrong = server;
  wrong.token = "not-the-token";
  int status = 0;
  EXPECT_EQ(dial(wrong, &status), nullptr);
  EXPECT_EQ(status, 401);
  EXPECT_NE(dial(server), nullptr);
}

TEST_F(ControlTest, OperationGoesOutAndItsResultComesBack) {
  ASSERT_TRUE(startManager().ready());
  auto server = enrollFakeAgent();
  auto agent = dial(server);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(awaitConnected(server.serverId));

  auto command = adminLater({"operation", server.serverId, "docker.logs", "--payload", R"({"container":"web"})",
                             "--timeout", "20s"});
  auto request = nextMessage(*agent, "operation");
  ASSERT_EQ(request.type, "server.operation");
  EXPECT_EQ(field(request.record, "action"), "docker.logs");
  // Compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(base::json::parse(R"({"container":"web"})").value(), request.record.at("payload"));
  EXPECT_FALSE(request.record.at("confirmed").as_bool());
  std::string id = field(request.record, "operation_id");
  ASSERT_FALSE(id.empty());
  // The id read from the request goes back in the result. get() comes only after this write, as
  // the command would otherwise wait for an answer the test has not sent.
  ASSERT_TRUE(agent->write(R"({"operation_result":{"operation_id":")" + id +
                           R"(","status":"succeeded","result":{"output":"log line"}},"type":"server.operation_result"})"));
  auto outcome = command.get();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.errorOutput;
  // The space after the colon belongs to the command's own JSON layout; the text written by the
  // test has none.
  EXPECT_THAT(outcome.output, HasSubstr("\"status\": \"succeeded\""));
  EXPECT_THAT(outcome.output, HasSubstr("log line"));

  // A failed operation makes the command fail, with the result printed.
  auto failing = adminLater({"operation", server.serverId, "server.reboot"});
  auto reboot = nextMessage(*agent, "operation");
  ASSERT_EQ(field(reboot.record, "action"), "server.reboot");
  ASSERT_TRUE(agent->write(R"({"operation_result":{"operation_id":")" + field(reboot.record, "operation_id") +
                           R"(","status":"failed","result":{},"error":"destructive operation was not confirmed"},"type":"server.operation_result"})"));
  auto failed = failing.get();
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_THAT(failed.output, HasSubstr("destructive operation was not confirmed"));
}

// Follows one shell through opening, input, one output frame, exit and an explicit close, with the
// test answering as the agent at each step.
TEST_F(ControlTest, ShellOutputAndExitReachTheAdminCommand) {
  ASSERT_TRUE(startManager().ready());
  auto server = enrollFakeAgent();
  auto agent = dial(server);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(awaitConnected(server.serverId));

  auto opening = adminLater({"shell-open", server.serverId, "--command", "echo hi; exit 3", "--rows", "40"});
  auto open = nextMessage(*agent, "shell_open");
  ASSERT_EQ(open.type, "shell.open");
  EXPECT_EQ(field(open.record, "command"), "echo hi; exit 3");
  EXPECT_EQ(open.record.at("rows").as_int64(), 40);
  std::string shellId = field(open.record, "id");
  ASSERT_TRUE(agent->write(R"({"shell_opened":{"id":")" + shellId + R"("},"type":"shell.opened"})"));
  auto opened = opening.get();
  ASSERT_EQ(opened.exitCode, 0) << opened.errorOutput;
  EXPECT_EQ(firstLine(opened.output), shellId);

  auto input = manager().adminCommand({"shell-input", server.serverId, shellId, "ls"});
  ASSERT_EQ(input.exitCode, 0) << input.errorOutput;
  auto frame = nextMessage(*agent, "shell_frame");
  ASSERT_EQ(frame.type, "shell.frame");
  // The command was given ls without a newline; the frame is expected to end with one.
  EXPECT_EQ(*base::crypto::base64Decode(field(frame.record, "data_base64")), "ls\n");

  ASSERT_TRUE(agent->write(R"({"shell_frame":{"id":")" + shellId + R"(","data_base64":"aGkK"},"type":"shell.frame"})"));
  ASSERT_TRUE(agent->write(R"({"shell_close":{"id":")" + shellId +
                           R"(","exit_code":3,"reason":"exit status 3"},"type":"shell.close"})"));
  auto output = manager().adminCommand({"shell-output", server.serverId, shellId, "--wait", "10s"});
  ASSERT_EQ(output.exitCode, 0) << output.errorOutput;
  // Checked as exact text: the frame's output, then one closing line built from the exit_code and
  // reason of shell.close.
  EXPECT_EQ(output.output, "hi\n[shell closed: exit_code=3 reason=\"exit status 3\"]\n");

  // The agent has already reported the exit, yet shell-close is still expected to succeed and to
  // reach the agent as a message.
  auto close = manager().adminCommand({"shell-close", server.serverId, shellId});
  ASSERT_EQ(close.exitCode, 0) << close.errorOutput;
  EXPECT_EQ(nextMessage(*agent, "shell_close").type, "shell.close");
}

TEST_F(ControlTest, DropAndReplacementEndTheOldConnection) {
  ASSERT_TRUE(startManager().ready());
  auto server = enrollFakeAgent();
  auto first = dial(server);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(awaitConnected(server.serverId));
  // Uses the same credentials as the first connection and so takes its place; the first must then
  // end without delivering a message.
  auto second = dial(server);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(first->read(10s));
  EXPECT_TRUE(first->closed());

  auto drop = manager().adminCommand({"drop", server.serverId});
  ASSERT_EQ(drop.exitCode, 0) << drop.errorOutput;
  EXPECT_FALSE(second->read(10s));
  EXPECT_TRUE(second->closed());
  EXPECT_TRUE(awaitConnected(server.serverId, false));
  // With no connection left, a second drop is an error: exit code 1 and a message on errorOutput.
  auto again = manager().adminCommand({"drop", server.serverId});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_THAT(again.errorOutput, HasSubstr("no control connection"));
}

class AgentControlTest : public ControlTest {
 protected:
  // A skip in SetUp() keeps the test body from running, so turning the flag off skips these tests
  // and leaves the ones with a played agent running.
  void SetUp() override {
    if (!kAgentHasControlChannel) GTEST_SKIP() << "the agent binary does not run its control session yet";
  }
};

TEST_F(AgentControlTest, AgentRunsOperationsAndShells) {
  ASSERT_TRUE(startManager().ready());
  startAgent();
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  // The heartbeat above supplied the server id, but it does not prove that the control connection
  // is up, so that is awaited separately.
  ASSERT_TRUE(awaitConnected(server->id));

  auto inspect = manager().adminCommand({"operation", server->id, "system.inspect", "--timeout", "40s"});
  EXPECT_EQ(inspect.exitCode, 0) << inspect.output << inspect.errorOutput;
  EXPECT_THAT(inspect.output, HasSubstr("\"hostname\""));
  auto unsupported = manager().adminCommand({"operation", server->id, "no.such.action"});
  EXPECT_EQ(unsupported.exitCode, 1);
  EXPECT_THAT(unsupported.output, HasSubstr("unsupported server operation"));

  auto opened = manager().adminCommand({"shell-open", server->id, "--command", "echo hi; exit 3"});
  ASSERT_EQ(opened.exitCode, 0) << opened.errorOutput;
  // firstLine() takes the shell id from what shell-open printed, and --wait gives the shell time
  // to finish.
  auto output = manager().adminCommand({"shell-output", server->id, firstLine(opened.output), "--wait", "20s"});
  ASSERT_EQ(output.exitCode, 0) << output.errorOutput;
  EXPECT_THAT(output.output, HasSubstr("hi"));
  EXPECT_THAT(output.output, HasSubstr("[shell closed: exit_code=3 reason=\"exit status 3\"]"));

  ASSERT_EQ(manager().adminCommand({"drop", server->id}).exitCode, 0);
  // The agent dials again after its back-off.
  EXPECT_TRUE(awaitConnected(server->id));
}

TEST_F(AgentControlTest, QuietConnectionOutlivesTheIdleLimitUntilTheAgentStopsAnswering) {
  ASSERT_TRUE(startManager({"--control-idle-limit", "1s"}).ready());
  auto& agent = startAgent();
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  ASSERT_TRUE(awaitConnected(server->id));
  // Matches the Manager's log entry for a lost control connection. It must find nothing during the
  // quiet phase and must hit after the freeze.
  auto dropped = [](const std::string& line) { return line.find("msg=\"control disconnected\"") != std::string::npos; };

  // Several idle limits with no message either way (the agent's own pings
  // are 20 seconds apart): only the dev Manager's pings and their pongs.
  EXPECT_FALSE(manager().process().waitForLine(dropped, 4s)) << manager().process().output();
  auto answered = manager().adminCommand({"operation", server->id, "no.such.action"});
  EXPECT_THAT(answered.output, HasSubstr("unsupported server operation")) << answered.errorOutput;

  // A frozen agent answers no ping, like a host that vanished.
  agent.process().signal(SIGSTOP);
  EXPECT_TRUE(manager().process().waitForLine(dropped, kWait)) << manager().process().output();
  // Reached even when the wait above failed, because EXPECT does not leave the test. A stopped
  // process does not act on SIGTERM until it is continued.
  agent.process().signal(SIGCONT);
  EXPECT_TRUE(awaitConnected(server->id));
}

// Processes whose command line holds the text, other than the asking shell.
bool processRunning(const std::string& text) {
  base::proc::Options options;
  // pgrep -f matches a regular expression against whole command lines, leaves itself out and exits
  // with 0 on a match. The marker's letters, digits and space stand for themselves.
  options.argv = {"pgrep", "-f", text};
  return base::proc::run(options).exitCode == 0;
}

// Fills the agent's shell capacity, then drops the connection and checks that the shells end with
// it, that the agent logs the loss and that it connects again.
TEST_F(AgentControlTest, ShellCapacityAndDroppedConnectionThroughTheRealAgent) {
  ASSERT_TRUE(startManager().ready());
  auto& agent = startAgent();
  auto server = awaitHeartbeats(1);
  ASSERT_TRUE(server);
  ASSERT_TRUE(awaitConnected(server->id));

  // A marker no other process carries, so the test can look for leftovers.
  const std::string marker = "sleep 3" + std::to_string(::getpid() % 100000);
  // Four shells must be accepted before the fifth is refused. With process id 4321 the marker is
  // "sleep 34321"; its shortest form is "sleep 30".
  for (int i = 0; i < 4; ++i) {
    auto opened = manager().adminCommand({"shell-open", server->id, "--command", marker});
    ASSERT_EQ(opened.exitCode, 0) << opened.errorOutput;
  }
  // Without this the later check that the marker is gone could pass before a shell had even
  // started.
  ASSERT_TRUE(eventually([&] { return processRunning(marker); }, kWait));
  auto fifth = manager().adminCommand({"shell-open", server->id, "--command", "echo never"});
  // The refusal may come from shell-open itself or only in the shell's output, so both cases end
  // in one outcome and both of its streams are searched.
  auto fifthOutput = fifth.exitCode == 0
                         ? manager().adminCommand({"shell-output", server->id, firstLine(fifth.output), "--wait", "5s"})
                         : fifth;
  EXPECT_THAT(fifthOutput.output + fifthOutput.errorOutput, HasSubstr("Server Agent shell capacity is exhausted"));

  ASSERT_EQ(manager().adminCommand({"drop", server->id}).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return !processRunning(marker); }, kWait)) << "shells outlived their connection";
  EXPECT_TRUE(agent.process().waitForLine(
      [&](const std::string& line) {
        // Both parts must stand in one line, so a retry delay logged in another entry does not
        // count.
        return line.find("level=WARN msg=\"server control disconnected\" server_id=" + server->id) !=
                   std::string::npos &&
               line.find("retry_in=1s") != std::string::npos;
      },
      kWait))
      << agent.process().output();
  EXPECT_TRUE(awaitConnected(server->id));
}

}  // namespace
}  // namespace e2e
