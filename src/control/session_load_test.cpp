// The control session under load on loopback: a Manager that floods it with
// messages, and one that stops reading while a shell pours out output. The
// assertions are on what is lost, on the session's survival and on memory,
// never on speed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/json_reader.h"
#include "control/fake_manager.h"
#include "control/messages.h"
#include "control/session.h"
#include "support/child_process.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using testing::fakeConnection;
using testing::fakeManager;
using testing::fakeManagerOptions;

constexpr int kFloodMessages = 20000;
constexpr int kOperationEvery = 10;  // of the flood, every tenth is an operation

// ASan's quarantine and TSan's shadow keep memory resident on purpose, so
// resident size says nothing about growth there; the normal build checks it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
constexpr long kMemoryGrowthBoundKiB = 64 * 1024;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Whether a process other than this one has the argument on its command line.
bool processRunningWith(const std::string& argument) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    std::ifstream file(entry.path() / "cmdline");
    std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (commandLine.find(argument) != std::string::npos) return true;
  }
  return false;
}

class supervisorThread {
 public:
  explicit supervisorThread(controlSettings settings)
      : ctx_(base::Context::withCancel(base::Context::background())),
        thread_([ctx = ctx_, settings = std::move(settings)] {
          superviseServerControl(ctx, settings, [] { return controlCredentials{"srv-load", "tok-load", "", ""}; });
        }) {}
  ~supervisorThread() {
    ctx_->cancel();
    thread_.join();
  }

 private:
  base::ContextPtr ctx_;
  std::thread thread_;
};

controlSettings quickRetries(const fakeManager& manager) {
  controlSettings settings;
  settings.managerURL = manager.url();
  settings.timing.firstRetryDelay = 20ms;
  settings.timing.maxRetryDelay = 80ms;
  return settings;
}

std::string encoded(serverControlMessage message) { return encodeServerControlMessage(message); }

std::string shellOpenFrame(std::string id, std::string command) {
  return encoded({.type = "shell.open", .shell_open = ShellOpen{std::move(id), 0, 0, std::move(command)}});
}

// The flood's n-th message: junk the session has to shrug off, or an
// operation it has to answer.
std::string floodMessage(int n) {
  if (n % kOperationEvery == 0) {
    return encoded({.type = "server.operation",
                    .operation = operations::ServerOperationRequest{"op-" + std::to_string(n), "load.none", "", false}});
  }
  switch (n % 6) {
    case 0: return "{\"type\":";
    case 1: return R"({"type":"no.such.type","pad":")" + std::string(n % 4096, 'x') + "\"}";
    case 2: return encoded({.type = "shell.frame", .shell_frame = ShellFrame{"ghost", "aGVsbG8="}});
    case 3: return encoded({.type = "shell.resize", .shell_resize = ShellResize{"ghost", 40, 100}});
    case 4: return encoded({.type = "shell.close", .shell_close = ShellClose{"ghost", 0, ""}});
    default: return R"({"type":"shell.open","shell_open":{"id":7}})";
  }
}

// The operation ids answered and the output of one shell, from what the
// agent sent on the connection.
struct agentReplies {
  std::set<std::string> operationResults;
  std::string shellOutput;
  bool shellClosed = false;

  void take(const std::string& text, std::string_view shellId) {
    auto value = base::json::parse(text);
    ASSERT_TRUE(value && value->is_object()) << text;
    const auto& object = value->as_object();
    std::string type;
    ASSERT_TRUE(base::json::readString(object, "type", type));
    if (type == operations::kResultMessageType) {
      const auto& result = object.at("operation_result").as_object();
      std::string id(result.at("operation_id").as_string());
      EXPECT_TRUE(operationResults.insert(id).second) << "answered twice: " << id;
    } else if (type == "shell.frame") {
      const auto& frame = object.at("shell_frame").as_object();
      if (frame.at("id").as_string() == shellId) {
        shellOutput += base::crypto::base64Decode(std::string(frame.at("data_base64").as_string())).value_or("");
      }
    } else if (type == "shell.close" && object.at("shell_close").as_object().at("id").as_string() == shellId) {
      shellClosed = true;
    }
  }
};

TEST(ControlSessionLoad, FloodOfMessagesLosesNoAnswerAndKeepsTheSession) {
  fakeManager manager;
  supervisorThread supervisor(quickRetries(manager));
  auto connection = manager.nextConnection();
  ASSERT_NE(connection, nullptr);
  const long before = residentKiB();

  for (int n = 0; n < kFloodMessages; ++n) connection->send(floodMessage(n));
  connection->send(shellOpenFrame("after-flood", "echo still-$((40 + 2))"));

  agentReplies replies;
  const size_t operations = kFloodMessages / kOperationEvery;
  while (replies.operationResults.size() < operations || !replies.shellClosed) {
    auto text = connection->receive(60s);
    ASSERT_TRUE(text) << "the agent went quiet with " << replies.operationResults.size() << " of " << operations
                      << " operations answered";
    replies.take(*text, "after-flood");
  }
  EXPECT_EQ(replies.operationResults.size(), operations);
  EXPECT_THAT(replies.shellOutput, ::testing::HasSubstr("still-42"));
  EXPECT_FALSE(connection->waitEnded(0ms)) << "the flood ended the session";
  EXPECT_EQ(manager.upgradeRequests(), 1u) << "the agent reconnected during the flood";

  const long after = residentKiB();
  std::cout << "flood of " << kFloodMessages << " messages: resident " << before << " KiB before, " << after
            << " KiB after\n";
  if (kMemoryIsMeasurable) {
    EXPECT_LT(after - before, kMemoryGrowthBoundKiB);
  }
}

TEST(ControlSessionLoad, PeerThatStopsReadingEndsTheSessionAndItsShell) {
  fakeManagerOptions options;
  options.readMessages = false;
  fakeManager manager(options);
  controlSettings settings = quickRetries(manager);
  settings.timing.keepaliveInterval = 1h;  // the stalled send, not a missing pong, must end it
  settings.timing.sendLimit = 1s;
  supervisorThread supervisor(settings);
  auto connection = manager.nextConnection();
  ASSERT_NE(connection, nullptr);
  const long before = residentKiB();

  const std::string marker = "ondrel-load-" + std::to_string(::getpid());
  connection->send(shellOpenFrame("pour", "exec yes " + marker));

  // Blocked sends hit their limit; the session ends and the supervisor dials
  // again. (This peer reads nothing, so it cannot see the first one end.)
  EXPECT_NE(manager.nextConnection(60s), nullptr) << "a peer that stops reading kept the session";
  EXPECT_TRUE(testsupport::eventually([&] { return !processRunningWith(marker); }, 30s))
      << "the shell outlived its session";

  const long after = residentKiB();
  std::cout << "stalled peer: resident " << before << " KiB before, " << after << " KiB after\n";
  if (kMemoryIsMeasurable) {
    EXPECT_LT(after - before, kMemoryGrowthBoundKiB);
  }
}

}  // namespace
}  // namespace control
