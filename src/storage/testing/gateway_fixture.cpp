/*
 * Drives a live gateway over loopback and gives tests the means to set up its state and inspect
 * the results. The fixture starts the server on a port the system picks, and the path helpers
 * point at the same node root, so a test can place or look at files behind the gateway's back.
 * Requests go through a Beast client that reuses its connection, or through a raw socket that
 * collects received bytes in one growing string, which the reading methods share. Tokens are
 * minted with the key the server was started with. Failures are reported through gtest
 * expectations, so most helpers still return something after one.
 */
#include "storage/testing/gateway_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "storage/storagecap.h"

namespace storage::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The comparison is strict: a body of exactly 1048576 bytes goes out without waiting, one of
// 1048577 bytes waits for an answer first.
constexpr size_t kExpectContinueAbove = 1024 * 1024;

// A map holds one value for a name, so when a field is repeated the last one wins.
std::map<std::string, std::string> lowerCaseFields(const http::fields& fields) {
  std::map<std::string, std::string> headers;
  for (const auto& field : fields) headers[base::toLowerASCII(field.name_string())] = std::string(field.value());
  return headers;
}

}  // namespace

// The socket is built from io and must be destroyed before it, so io has to stay declared first.
// The buffer lives as long as the socket because one read may take in bytes that belong to the
// next reply.
struct httpClient::connection {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
};

httpClient::httpClient(uint16_t port) : port_(port) {}

// Defined here, where connection is a complete type; unique_ptr could not delete it from the
// header.
httpClient::~httpClient() = default;

// Sends the header, waits for an answer if the body is large, then sends the rest and reads up to
// the final reply. On failure the reply keeps status 0, though newConnections may already be 1.
httpReply httpClient::send(const httpCall& call) {
  httpReply reply;
  boost::system::error_code ec;
  if (!connection_ || !connection_->socket.is_open()) {
    connection_ = std::make_unique<connection>();
    connection_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(ec) << "connect to the gateway: " << ec.message();
    if (ec) return reply;
    reply.newConnections = 1;
  }
  tcp::socket& socket = connection_->socket;
  auto& buffer = connection_->buffer;

  http::request<http::string_body> request;
  request.method_string(call.method);
  request.target(call.target);  // exactly as written
  request.version(11);
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
  for (const auto& header : call.headers) {
    const size_t colon = header.find(':');
    // The split is at the first colon, so "X-Time: 10:30" keeps "10:30" whole. insert adds to
    // fields of the same name where set would replace them, which lets a test send a header twice.
    request.insert(header.substr(0, colon), base::trimSpace(header.substr(colon + 1)));
  }
  const bool expectContinue = call.body && call.body->size() > kExpectContinueAbove;
  // An empty string is still a body and sends "Content-Length: 0"; without a body neither framing
  // header is added.
  if (call.body) {
    request.body() = *call.body;
    if (call.chunked) {
      request.chunked(true);
    } else {
      request.content_length(call.body->size());
    }
    if (expectContinue) request.set(http::field::expect, "100-continue");
  }

  // The serializer remembers how far it got, so the later write continues after the header. It
  // refers to request, which must stay unchanged until the body is out.
  http::request_serializer<http::string_body> serializer(request);
  std::optional<http::response_parser<http::string_body>> parser;
  auto readAnswer = [&] {
    // A parser handles one message, so every answer, interim ones included, needs a new one.
    parser.emplace();
    // Without this, Beast fails replies that exceed its default body limit.
    parser->body_limit(boost::none);
    // A reply to HEAD may declare a Content-Length with no body behind it; the read would wait for
    // bytes that don't come.
    if (call.method == "HEAD") parser->skip(true);
    http::read(socket, buffer, *parser, ec);
  };
  http::write_header(socket, serializer, ec);
  bool finalAnswered = false;
  if (!ec && expectContinue) {
    readAnswer();
    // With a 413 in place of the 100, this is true: the body stays unsent, the 413 becomes the
    // reply and the connection is dropped below.
    finalAnswered = !ec && parser->get().result_int() != 100;
  }
  if (!ec && !finalAnswered) {
    http::write(socket, serializer, ec);
    // Interim replies are passed over: a 100 followed by a 201 takes two rounds. If the write
    // failed, nothing is read and the loop ends at once.
    do {
      if (!ec) readAnswer();
    } while (!ec && parser->get().result_int() < 200);
  }
  EXPECT_FALSE(ec) << call.method << " " << call.target << ": " << ec.message();
  // After an error the stream's position is unknown, so the next call has to connect afresh.
  if (ec) {
    connection_.reset();
    return reply;
  }
  reply.status = parser->get().result_int();
  reply.headers = lowerCaseFields(parser->get().base());
  reply.body = std::move(parser->get().body());
  // A final answer before the body was sent leaves the request unfinished.
  if (!parser->get().keep_alive() || finalAnswered) connection_.reset();
  return reply;
}

rawConnection::rawConnection(uint16_t port, int receiveBufferBytes) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The five seconds apply to each recv, not to a whole reading method; data that keeps trickling
  // in keeps extending the wait.
  timeval timeout{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Each send leaves at once, so a request sent in pieces arrives in pieces.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
}

rawConnection::~rawConnection() { close(); }

void rawConnection::send(std::string_view data) {
  while (!data.empty()) {
    // One call may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error; SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Searches everything received since the connection opened, so text that came earlier matches
// without a read, and text split over two reads is still found. A time-out returns false as well.
bool rawConnection::readUntil(std::string_view text) {
  char buffer[4096];
  while (received_.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Close, error and time-out all end the loop alike, and the result includes bytes that earlier
// calls had already read.
std::string rawConnection::readToEnd() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received_.append(buffer, static_cast<size_t>(n));
  }
  return received_;
}

bool rawConnection::receiveMore() {
  char buffer[64 * 1024];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  received_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool rawConnection::readUntilClosed() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    received_.append(buffer, static_cast<size_t>(n));
  }
}

// Takes replies one after another from received_, starting at repliesEnd_. That mark moves once a
// reply is complete, so after a failed call the next one begins at the same reply. An interim 100
// counts as a reply of its own.
std::optional<rawReply> rawConnection::readReply(bool headRequest) {
  size_t headEnd;
  while ((headEnd = received_.find("\r\n\r\n", repliesEnd_)) == std::string::npos) {
    if (!receiveMore()) return std::nullopt;
  }
  rawReply reply;
  // Keeps the last field's line end but not the blank line, so each line in head has a "\r\n" for
  // the loop below to find. With the blank line's search hit at 60, head is 62 bytes and the body
  // starts at 64; a length of 5 then moves repliesEnd_ to 69.
  reply.head = received_.substr(repliesEnd_, headEnd + 2 - repliesEnd_);
  const std::string_view head = reply.head;
  // The prefix takes 9 characters and the status code 3, hence the minimum of 12.
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return std::nullopt;
  reply.status = std::stoi(std::string(head.substr(9, 3)));
  for (size_t line = head.find("\r\n") + 2; line < head.size();) {
    const size_t end = head.find("\r\n", line);
    const std::string_view field = head.substr(line, end - line);
    const size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      reply.headers[base::toLowerASCII(field.substr(0, colon))] = std::string(base::trimSpace(field.substr(colon + 1)));
    }
    line = end + 2;
  }
  const size_t bodyStart = headEnd + 4;
  // Without a Content-Length the body is taken as empty.
  const size_t bodyLength =
      headRequest || !reply.headers.contains("content-length") ? 0 : std::stoul(reply.headers["content-length"]);
  while (received_.size() < bodyStart + bodyLength) {
    if (!receiveMore()) return std::nullopt;
  }
  reply.body = received_.substr(bodyStart, bodyLength);
  repliesEnd_ = bodyStart + bodyLength;
  return reply;
}

void rawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so the destructor does not close the same number again after a
  // test has called close.
  fd_ = -1;
}

void gatewayTest::SetUp() { startGateway(); }

// May be called again in a test to change the limit. Files under root() stay, but the port is
// newly picked, so port() must be asked again.
void gatewayTest::startGateway(uint64_t objectLimit) {
  server_.reset();
  gatewaySettings settings{
      .listen = "127.0.0.1:0", .key = std::string(kGatewayKey), .nodeRoot = root(), .objectLimit = objectLimit};
  auto started = gatewayServer::start(settings);
  ASSERT_TRUE(started) << started.error().message();
  server_ = std::move(*started);
}

std::string gatewayTest::objectsDir(std::string_view pool) const { return fmt::format("{}/{}/objects", root(), pool); }

std::string gatewayTest::objectFile(std::string_view pool, std::string_view object) const {
  return fmt::format("{}/{}.blob", objectsDir(pool), object);
}

std::vector<std::string> gatewayTest::uploadTempFiles(std::string_view pool) const {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code given, a missing directory yields an empty range, so a pool without files
  // returns an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(objectsDir(pool), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".ondrel-storage-upload-")) names.push_back(name);
  }
  return names;
}

void gatewayTest::putObjectFile(std::string_view pool, std::string_view object, std::string_view content) {
  std::filesystem::create_directories(objectsDir(pool));
  testsupport::writeFile(objectFile(pool, object), content, 0600);
}

// Uses a new client, and so a new connection, for each call; tests of connection reuse need an
// httpClient of their own.
httpReply gatewayTest::send(const httpCall& call) { return httpClient(port()).send(call); }

std::string keyHeader(std::string_view key) { return fmt::format("X-Ondrel-Storage-Key: {}", key); }

std::string tokenHeader(std::string_view token) { return fmt::format("X-Ondrel-Storage-Token: {}", token); }

std::string objectPath(std::string_view pool, std::string_view object) {
  return fmt::format("/v1/storage/{}/object/{}", pool, object);
}

std::string tokenFor(std::string_view method, std::string_view pool, std::string_view object) {
  const base::Time expiry = base::Time::nowUTC().add(std::chrono::minutes(5));
  // Must use the key that startGateway puts in the settings.
  return storagecap::Mint(kGatewayKey, method, pool, object, "", expiry).value();
}

// Doubled braces are fmt's way to print one. The message goes in unescaped, and the closing
// newline is part of the expected body.
std::string errorBody(std::string_view message) { return fmt::format("{{\"error\":\"{}\"}}\n", message); }

std::string sha256Hex(std::string_view data) { return base::crypto::hexEncode(base::crypto::sha256(data)); }

std::string patternedBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The same size and seed give the same bytes, so a test can rebuild what it sent.
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat quickly; the lowest just
    // alternates. Seed 0 starts at state 1, moves to 1015568748 and gives 60 as its first byte.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested before the clock, so it gets one more try after the last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

runningGateway::runningGateway(gatewaySettings settings) {
  std::promise<uint16_t> bound;
  auto boundPort = bound.get_future();
  // settings is copied because the thread outlives the constructor's parameter. The future from
  // std::async waits for its task when destroyed, so ctx should be cancelled before this object
  // goes away; done is declared after ctx and therefore goes first.
  done = std::async(std::launch::async, [this, settings, &bound] {
    return runStorageGateway(ctx, settings, [&](uint16_t p) { bound.set_value(p); });
  });
  // Waits for the callback, so port is set by the time the constructor returns.
  port = boundPort.get();
}

}  // namespace storage::testing
