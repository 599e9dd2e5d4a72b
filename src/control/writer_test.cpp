#include "control/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/fake_manager.h"
#include "control/internal/websocket.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::fakeManager;
using testing::fakeManagerOptions;

std::shared_ptr<internal::WebSocket> mustDial(const fakeManager& manager) {
  auto endpoint = controlEndpoint(manager.url());
  EXPECT_TRUE(endpoint);
  internal::dialOptions options;
  options.endpoint = *endpoint;
  options.readLimit = 1 << 20;
  options.dialLimit = 10s;
  auto socket = internal::WebSocket::dial(base::Context::background(), options);
  EXPECT_TRUE(socket) << socket.error().message();
  return socket.value_or(nullptr);
}

std::string statusMessage(const base::Status& status) { return status ? "" : status.error().message(); }

TEST(ServerControlWriter, ConcurrentWritesArriveWhole) {
  fakeManager manager;
  serverControlWriter writer(mustDial(manager), 5s);
  auto connection = manager.nextConnection();
  ASSERT_NE(connection, nullptr);

  constexpr int kThreads = 6;
  constexpr int kMessages = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int m = 0; m < kMessages; ++m) {
        std::string text = std::to_string(t) + ":" + std::to_string(m) + ":" + std::string(5000, char('a' + t));
        EXPECT_TRUE(writer.Write(base::Context::background(), std::move(text)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> seen;
  for (int i = 0; i < kThreads * kMessages; ++i) {
    auto text = connection->receive();
    ASSERT_TRUE(text);
    size_t second = text->find(':', text->find(':') + 1);
    ASSERT_NE(second, std::string::npos);
    int t = std::stoi(*text);
    EXPECT_EQ(text->substr(second + 1), std::string(5000, char('a' + t)));
    seen.insert(text->substr(0, second));
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kMessages));
}

TEST(ServerControlWriter, SendPastTheLimitBreaksTheConnection) {
  fakeManagerOptions options;
  options.readMessages = false;
  fakeManager manager(options);
  serverControlWriter writer(mustDial(manager), 300ms);
  ASSERT_NE(manager.nextConnection(), nullptr);

  // The peer never reads: a large enough message cannot leave.
  base::Status sent = writer.Write(base::Context::background(), std::string(64 << 20, 'x'));
  EXPECT_EQ(statusMessage(sent), "write control message: context deadline exceeded");
  EXPECT_TRUE(base::isDeadlineExceeded(sent.error()));
  EXPECT_THAT(statusMessage(writer.Write(base::Context::background(), "{}")), HasSubstr("control connection is closed"));
  EXPECT_THAT(statusMessage(writer.Ping(base::Context::background())), HasSubstr("control connection is closed"));
}

// Reads (and drops) messages until stopped, as the session's read loop
// does; pongs are noticed only while a read is pending.
class Reader {
 public:
  explicit Reader(std::shared_ptr<internal::WebSocket> socket)
      : ctx_(base::Context::withCancel(base::Context::background())), thread_([this, socket] {
          while (socket->read(ctx_)) {
          }
        }) {}
  ~Reader() {
    ctx_->cancel();
    thread_.join();
  }

 private:
  base::ContextPtr ctx_;
  std::thread thread_;
};

TEST(ServerControlWriter, CancelledContextSendsNothing) {
  fakeManager manager;
  auto socket = mustDial(manager);
  Reader reader(socket);
  serverControlWriter writer(socket, 5s);
  auto connection = manager.nextConnection();
  ASSERT_NE(connection, nullptr);
  auto ctx = base::Context::withCancel(base::Context::background());
  ctx->cancel();
  EXPECT_EQ(statusMessage(writer.Write(ctx, "{\"dropped\":true}")), "context canceled");
  EXPECT_TRUE(writer.Write(base::Context::background(), "{\"sent\":true}"));
  EXPECT_EQ(connection->receive(), "{\"sent\":true}");
  EXPECT_TRUE(writer.Ping(base::Context::background()));
  EXPECT_TRUE(writer.Close());
  auto ended = connection->waitEnded();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1000);
}

}  // namespace
}  // namespace control
