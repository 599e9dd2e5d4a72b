#include "dev-manager/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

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
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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
    testsupport::writeFile(dir_.file("object"), std::string(1 << 20, 'x') + "end");
    serverSettings settings;
    settings.listen = *parseListenAddress("127.0.0.1:0");
    settings.handler = [this](const httpRequest& request) -> httpReply {
      if (request.pathIs({"throw"})) throw std::runtime_error("handler bug");
      if (request.pathIs({"file"})) return httpReply{200, "application/octet-stream", "", dir_.file("object")};
      if (request.pathIs({"missing-file"})) return httpReply{200, "application/octet-stream", "", dir_.file("none")};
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
    if (!reply) throw std::runtime_error(reply.error().message());
    return *reply;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<httpServer> server_;
};

TEST_F(HttpServerTest, DecodesPathSegmentsAndQuery) {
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
  EXPECT_EQ(get("/missing-file").status, 404);
}

TEST_F(HttpServerTest, MalformedRequestsGetA400) {
  EXPECT_THAT(rawExchange(server_->port(), "NOT HTTP AT ALL\r\n\r\n"), StartsWith("HTTP/1.1 400"));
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

}  // namespace
}  // namespace devmanager
