/*
 * Drives controlHub through a fake channel: calls on the hub leave their messages in the channel,
 * and the tests feed the agent's replies back as literal JSON through received(). That way the
 * encoding and decoding of messages are exercised as well. Each test starts with "srv-1" attached.
 * Where a wait has to be ended from outside, a second thread acts after a short sleep and is
 * joined before the results are checked.
 */
#include "dev-manager/control_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/json.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Records what the hub sends and plays the agent's side on request.
class fakeChannel : public messageChannel {
 public:
  void send(std::string text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
  }
  // Only records the call and does not detach from the hub, so a test has to end the session
  // itself by calling detach().
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // A field of the one record inside the last message sent.
  std::string lastField(std::string_view recordKey, std::string_view field) const {
    // Needs at least one message sent, since back() on an empty vector is undefined. A missing key
    // or a value that is not a string throws and so fails the test.
    auto value = base::json::parse(sent().back());
    return std::string(value->get_object().at(recordKey).as_object().at(field).as_string());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

std::string operationResult(std::string_view id, std::string_view status) {
  return R"({"operation_result":{"operation_id":")" + std::string(id) + R"(","status":")" + std::string(status) +
         R"(","result":{"ok":true}},"type":"server.operation_result"})";
}

class ControlHubTest : public ::testing::Test {
 protected:
  // The members are initialised before SetUp runs, so channel_ already exists although it is
  // declared after hub_.
  void SetUp() override { hub_.attach("srv-1", channel_); }

  controlHub hub_;
  std::shared_ptr<fakeChannel> channel_ = std::make_shared<fakeChannel>();
};

TEST_F(ControlHubTest, OperationResultReachesTheWaiter) {
  auto id = hub_.startOperation("srv-1", "system.inspect", "", false);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(channel_->lastField("operation", "operation_id"), *id);
  EXPECT_EQ(channel_->lastField("operation", "action"), "system.inspect");

  std::thread agent([&] {
    // The pause makes it likely that awaitOperation is already asleep. The test does not depend on
    // it, because an earlier result would be stored and found at once.
    std::this_thread::sleep_for(20ms);
    hub_.received("srv-2", operationResult(*id, "succeeded"));  // another server cannot answer it
    hub_.received("srv-1", operationResult(*id, "succeeded"));
  });
  auto outcome = hub_.awaitOperation(*id, 5s);
  agent.join();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->status, "succeeded");
  // resultJson holds the whole operation_result record with its id and status, hence the substring
  // match.
  EXPECT_THAT(outcome->resultJson, HasSubstr(R"("result":{"ok":true})"));
}

TEST_F(ControlHubTest, OperationWaitsEndWithoutAnAnswer) {
  auto id = *hub_.startOperation("srv-1", "docker.ps", "", false);
  // Nobody answers, so the wait must run out. A timeout does not settle the operation, and the
  // same id can be awaited again below.
  auto timedOut = hub_.awaitOperation(id, 10ms);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(base::isDeadlineExceeded(timedOut.error()));

  std::thread drop([&] {
    std::this_thread::sleep_for(20ms);
    // detach() has to be given the attached channel itself, or the hub would ignore the call and
    // the waiter would stay blocked.
    hub_.detach("srv-1", channel_.get());
  });
  auto abandoned = hub_.awaitOperation(id, 5s);
  drop.join();
  ASSERT_FALSE(abandoned);
  EXPECT_THAT(abandoned.error().message(), HasSubstr("control connection closed"));

  // The link for srv-1 still exists, but without a channel a start is refused.
  auto notConnected = hub_.startOperation("srv-1", "docker.ps", "", false);
  ASSERT_FALSE(notConnected);
  EXPECT_TRUE(base::isNotFound(notConnected.error()));
}

TEST_F(ControlHubTest, RecentOperationsListTheServersNewestFirst) {
  auto inspect = *hub_.startOperation("srv-1", "system.inspect", "", false);
  auto sync = *hub_.startOperation("srv-1", "storage.sync", R"({"pool_id":"docs"})", false);
  auto reboot = *hub_.startOperation("srv-1", "server.reboot", "", false);
  auto other = std::make_shared<fakeChannel>();
  hub_.attach("srv-2", other);
  // This operation belongs to srv-2 and must not show up among the four of srv-1.
  ASSERT_TRUE(hub_.startOperation("srv-2", "docker.ps", "", false));

  hub_.received("srv-1", operationResult(inspect, "succeeded"));
  hub_.received("srv-1", R"({"operation_result":{"operation_id":")" + sync +
                             R"(","status":"succeeded","result":{"pool_id":"docs","object_count":2}},)"
                             R"("type":"server.operation_result"})");
  hub_.received("srv-1", R"({"operation_result":{"operation_id":")" + reboot +
                             R"(","status":"failed","result":{},"error":"destructive operation was not confirmed"},)"
                             R"("type":"server.operation_result"})");
  // Started last and left unanswered, so it has to head the list as pending, with a zero finish
  // time.
  auto pending = *hub_.startOperation("srv-1", "docker.ps", "", false);

  auto operations = hub_.recentOperations("srv-1", 10);
  ASSERT_EQ(operations.size(), 4u);
  EXPECT_EQ(operations[0].id, pending);
  EXPECT_EQ(operations[0].status, "pending");
  EXPECT_TRUE(operations[0].finishedAt.isZero());
  EXPECT_EQ(operations[1].action, "server.reboot");
  EXPECT_EQ(operations[1].status, "failed");
  EXPECT_EQ(operations[1].error, "destructive operation was not confirmed");
  EXPECT_EQ(operations[3].action, "system.inspect");
  // Not earlier is as much as can be asked: both times may be equal when the clock did not advance
  // in between.
  EXPECT_FALSE(operations[3].finishedAt.before(operations[3].startedAt));
  EXPECT_EQ(hub_.recentOperations("srv-1", 2).size(), 2u);

  EXPECT_EQ(hub_.storage("srv-1").replicas.at("docs").objectCount, 2) << "a succeeded storage.sync is a replica";
  EXPECT_TRUE(hub_.storage("srv-2").replicas.empty());

  // Only the unanswered operation turns into an abandoned one. It is also the newest, so a limit
  // of 1 returns exactly that record.
  hub_.detach("srv-1", channel_.get());
  auto abandoned = hub_.recentOperations("srv-1", 1);
  EXPECT_EQ(abandoned[0].status, "abandoned");
  EXPECT_EQ(abandoned[0].error, "control connection closed");
  EXPECT_EQ(hub_.storage("srv-1").replicas.size(), 1u) << "replicas outlive the connection";
}

TEST_F(ControlHubTest, NewConnectionReplacesAndClosesTheOld) {
  auto newer = std::make_shared<fakeChannel>();
  hub_.attach("srv-1", newer);
  // attach() closes the channel it replaces without waiting for the old session to detach.
  EXPECT_TRUE(channel_->closed());
  hub_.detach("srv-1", channel_.get());  // the old session ending late changes nothing
  EXPECT_TRUE(hub_.connected("srv-1"));
  ASSERT_TRUE(hub_.startOperation("srv-1", "docker.ps", "", false));
  // The operation must go to the new channel, and being replaced sends nothing by itself, so one
  // message is expected.
  EXPECT_EQ(newer->sent().size(), 1u);
  EXPECT_TRUE(hub_.drop("srv-1"));
  EXPECT_TRUE(newer->closed());
}

TEST_F(ControlHubTest, ShellCollectsOutputUntilItCloses) {
  auto id = hub_.openShell("srv-1", "echo hi; exit 3", 0, 0);
  ASSERT_TRUE(id);
  EXPECT_EQ(channel_->lastField("shell_open", "command"), "echo hi; exit 3");
  // The reply carries no error field, and the test expects that to count as a successful open with
  // an empty openError.
  hub_.received("srv-1", R"({"shell_opened":{"id":")" + *id + R"("},"type":"shell.opened"})");
  auto answer = hub_.awaitShellAnswer("srv-1", *id, 1s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->answered);
  EXPECT_TRUE(answer->openError.empty());

  ASSERT_TRUE(hub_.shellInput("srv-1", *id, "ls\n"));
  // Input travels as base64: the three bytes of "ls" and a newline become these four characters.
  EXPECT_EQ(channel_->lastField("shell_frame", "data_base64"), "bHMK");
  hub_.received("srv-1", R"({"shell_frame":{"id":")" + *id + R"(","data_base64":"aGkK"},"type":"shell.frame"})");
  // The shell is still running, so the wait runs out after 10 ms and the call still succeeds with
  // the output so far.
  auto running = hub_.shellOutput("srv-1", *id, 10ms);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->output, "hi\n");
  EXPECT_FALSE(running->closed);

  std::thread agent([&] {
    std::this_thread::sleep_for(20ms);
    hub_.received("srv-1",
                  R"({"shell_close":{"id":")" + *id + R"(","exit_code":3,"reason":"exit status 3"},"type":"shell.close"})");
  });
  // The close message ends this wait long before the 5 s are over.
  auto closed = hub_.shellOutput("srv-1", *id, 5s);
  agent.join();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->closed);
  EXPECT_EQ(closed->exitCode, 3);
  EXPECT_EQ(closed->reason, "exit status 3");
  // Reading does not consume the output, so the text already returned above is there again.
  EXPECT_EQ(closed->output, "hi\n");
}

TEST_F(ControlHubTest, ShellOutputKeepsTheLatestBytes) {
  auto id = *hub_.openShell("srv-1", "", 0, 0);
  // 64 << 10 is 65536 bytes, so 20 frames bring 1310720. The limit of 1048576 holds 16 of them,
  // and the other 4, or 262144 bytes, must be counted as dropped.
  std::string chunk(64 << 10, 'a');
  std::string frame = R"({"shell_frame":{"id":")" + id + R"(","data_base64":")" + base::crypto::base64Encode(chunk) +
                      R"("},"type":"shell.frame"})";
  for (int i = 0; i < 20; ++i) hub_.received("srv-1", frame);
  // received() applies a frame before it returns, so no waiting is needed to see all 20.
  auto shell = *hub_.shellOutput("srv-1", id, 0s);
  EXPECT_EQ(shell.output.size(), kShellOutputLimit);
  EXPECT_EQ(shell.droppedBytes, 20 * chunk.size() - kShellOutputLimit);
}

TEST_F(ControlHubTest, UnknownShellsAndRefusedOpens) {
  EXPECT_TRUE(base::isNotFound(hub_.shellInput("srv-1", "sh-none", "x").error()));
  EXPECT_TRUE(base::isNotFound(hub_.shellOutput("srv-1", "sh-none", 0s).error()));

  auto id = *hub_.openShell("srv-1", "", 0, 0);
  // The agent refuses the open and sends no close message. The hub must still report the shell as
  // closed, since nothing more will come from it.
  hub_.received("srv-1",
                R"({"shell_opened":{"id":")" + id + R"(","error":"Server Agent shell capacity is exhausted"},"type":"shell.opened"})");
  auto answer = *hub_.awaitShellAnswer("srv-1", id, 1s);
  EXPECT_EQ(answer.openError, "Server Agent shell capacity is exhausted");
  EXPECT_TRUE(answer.closed);
}

TEST_F(ControlHubTest, ShutdownWakesWaiters) {
  auto id = *hub_.startOperation("srv-1", "docker.ps", "", false);
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    hub_.shutdown();
  });
  auto start = std::chrono::steady_clock::now();
  // Without the shutdown this would block for the full 60 s. The 30 s bound below tells an early
  // wakeup from a timeout and leaves room for a slow machine.
  EXPECT_FALSE(hub_.awaitOperation(id, 60s));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(hub_.connected("srv-1"));
}

}  // namespace
}  // namespace devmanager
