/*
 * Starts the real server on loopback and drives it from outside. Most HTTP checks go through the
 * transport client, while requests that such a client would not send go over a raw socket. One
 * fixture serves a handler whose path picks the outcome: an exception, a file, a missing file or
 * an echo of the decoded request. The other serves a websocket route and counts its closed
 * callbacks under a mutex, so the test thread can wait for the server to drop a peer. Each test
 * gets a fresh server from SetUp.
 */
#include "dev-manager/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/context.h"
#include "support/testsupport.h"
#include "transport/http_client.h"

namespace devmanager {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends raw bytes and returns whatever comes back until the server closes.
std::string rawExchange(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each read to five seconds, so a server that keeps the connection open fails the test
  // instead of hanging it.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // A refused connection yields an empty reply, which the stop test relies on.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  (void)::write(fd, request.data(), request.size());
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1048576 filler bytes plus a three-byte tail; the tail shows whether the last bytes of the
    // file arrive.
    testsupport::writeFile(dir_.file("object"), std::string(1 << 20, 'x') + "end");
    serverSettings settings;
    // Port 0 lets the system pick a free port, so tests cannot collide; port() and url() tell
    // which one it was.
    settings.listen = *parseListenAddress("127.0.0.1:0");
    settings.handler = [this](const httpRequest& request) -> httpReply {
      if (request.pathIs({"throw"})) throw std::runtime_error("handler bug");
      if (request.pathIs({"file"})) return httpReply{200, "application/octet-stream", "", dir_.file("object")};
      if (request.pathIs({"missing-file"})) return httpReply{200, "application/octet-stream", "", dir_.file("none")};
      // Any other path is echoed back, so a test sees the segments and query value as the handler
      // received them.
      return jsonReply(200, "{\"segments\":" + std::to_string(request.segments.size()) + ",\"last\":\"" +
                                (request.segments.empty() ? "" : request.segments.back()) + "\",\"wait\":\"" +
                                std::string(request.queryValue("wait")) + "\"}");
    };
    auto started = httpServer::start(std::move(settings));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }

  transport::Response get(const std::string& path) {
    auto client = transport::NewHTTPClient("", "", nullptr, std::chrono::seconds(10));
    auto reply = client->send(base::Context::background(), transport::Request{"GET", server_->url() + path, {}, {}},
                              4 << 20);
    // Only a failed exchange throws; an error status such as 500 still comes back as a reply for
    // the test to inspect.
    if (!reply) throw std::runtime_error(reply.error().message());
    return *reply;
  }

  // Declared before the server so that it is destroyed after it: the handler names files in this
  // directory.
  testsupport::TempDir dir_;
  std::unique_ptr<httpServer> server_;
};

TEST_F(HttpServerTest, DecodesPathSegmentsAndQuery) {
  // Splitting must come before decoding: the escaped slash stays inside the second segment, giving
  // "a" and "b/c", where the reverse order would give three segments.
  auto reply = get("/a/b%2Fc?wait=5s");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"segments":2,"last":"b/c","wait":"5s"})");
}

TEST_F(HttpServerTest, HandlerExceptionBecomesA500AndTheServerGoesOn) {
  auto reply = get("/throw");
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(reply.body, HasSubstr("handler bug"));
  EXPECT_EQ(get("/ok").status, 200);
}

TEST_F(HttpServerTest, FilesAreStreamed) {
  auto reply = get("/file");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), (1u << 20) + 3);
  EXPECT_TRUE(reply.body.ends_with("end"));
  // The handler answered 200 here; the server turns it into 404 because the named file does not
  // exist.
  EXPECT_EQ(get("/missing-file").status, 404);
}

TEST_F(HttpServerTest, MalformedRequestsGetA400) {
  EXPECT_THAT(rawExchange(server_->port(), "NOT HTTP AT ALL\r\n\r\n"), StartsWith("HTTP/1.1 400"));
  // The declared length exceeds kRequestBodyLimit (4194304) and no body follows, so the refusal
  // rests on the header alone.
  EXPECT_THAT(rawExchange(server_->port(), "GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\n"),
              StartsWith("HTTP/1.1 413"));
  EXPECT_EQ(get("/ok").status, 200);
}

TEST_F(HttpServerTest, StopIsIdempotentAndRefusesNewConnections) {
  uint16_t port = server_->port();
  server_->stop();
  server_->stop();
  EXPECT_EQ(rawExchange(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), "");
}

// A websocket route with a short idle limit that counts the connections it
// saw end.
class WebsocketIdleTest : public ::testing::Test {
 protected:
  static constexpr auto kIdleLimit = std::chrono::seconds(1);

  void SetUp() override {
    serverSettings settings;
    settings.listen = *parseListenAddress("127.0.0.1:0");
    settings.handler = [](const httpRequest&) { return errorReply(404, "not found"); };
    websocketRoute route;
    route.segments = {"ws"};
    route.authorize = [](const httpRequest&) -> std::variant<httpReply, std::string> { return std::string("peer"); };
    route.opened = [](const std::string&, std::shared_ptr<messageChannel>) {};
    route.received = [](const std::string&, std::string_view) {};
    // Runs while the test thread may be blocked in awaitClosed, hence the lock and the
    // notification.
    route.closed = [this](const std::string&, const messageChannel*) {
      std::lock_guard lock(mutex_);
      ++closed_;
      changed_.notify_all();
    };
    route.idleLimit = kIdleLimit;
    settings.websocket = std::move(route);
    auto started = httpServer::start(std::move(settings));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }

  int closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  bool awaitClosed(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a close that happened before the wait began, and spurious wakeups.
    return changed_.wait_for(lock, bound, [&] { return closed_ > 0; });
  }

  std::unique_ptr<httpServer> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int closed_ = 0;
};

TEST_F(WebsocketIdleTest, QuietHealthyPeerStaysAndSilentPeerIsDropped) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  ws.handshake("127.0.0.1", "/ws");

  // Nothing is sent either way; a pending read answers the server's pings.
  beast::flat_buffer buffer;
  bool readEnded = false;
  // Beast handles control frames only while a read is in progress, so without this read no pong
  // would go out.
  ws.async_read(buffer, [&](beast::error_code, size_t) { readEnded = true; });
  // Three idle limits, 3 seconds, is long enough for an unanswered server to have given up. Once
  // run_for returns nothing drives the client any more, though its socket stays open.
  io.run_for(3 * kIdleLimit);
  EXPECT_FALSE(readEnded) << "a healthy connection was dropped after its idle limit";
  EXPECT_EQ(closed(), 0);

  // No longer served: pings go unanswered, as from a host that vanished.
  EXPECT_TRUE(awaitClosed(std::chrono::seconds(30))) << "a silent peer was kept";
}

}  // namespace
}  // namespace devmanager
