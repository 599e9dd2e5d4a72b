#include "storage/internal/gateway_connection.h"

#include <time.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <optional>

#include "storage/internal/socket_stream.h"

namespace storage::internal {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using clock = std::chrono::steady_clock;

constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
constexpr uint32_t kMaxHeaderBytes = 16 * 1024;
// Reads of a request body fill this much of the connection buffer at once.
constexpr size_t kBodyReadSize = 256 * 1024;
// An unread body up to this size is skipped to keep the connection.
constexpr size_t kMaxDiscardBytes = 256 * 1024;
// How long a closing connection keeps reading so the peer sees our reply.
constexpr auto kCloseLinger = std::chrono::milliseconds(500);

using requestParser = http::request_parser<http::buffer_body>;

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view httpDate() {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cachedSecond = -1;
  thread_local std::array<char, 32> text{};
  thread_local size_t length = 0;
  const time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    tm parts{};
    ::gmtime_r(&now, &parts);
    const int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[static_cast<size_t>(parts.tm_wday)], parts.tm_mday,
                                kMonths[static_cast<size_t>(parts.tm_mon)], parts.tm_year + 1900, parts.tm_hour,
                                parts.tm_min, parts.tm_sec);
    length = n > 0 ? static_cast<size_t>(n) : 0;
    cachedSecond = now;
  }
  return {text.data(), length};
}

// The body of the request being served, read through the parser so chunked
// bodies work as well as sized ones.
class parsedBody final : public requestBody {
 public:
  parsedBody(socketStream& stream, beast::flat_buffer& buffer, requestParser& parser, bool expectContinue)
      : stream_(stream), buffer_(buffer), parser_(parser), expectContinue_(expectContinue) {}

  base::Result<size_t> read(std::span<char> out) override {
    if (parser_.is_done() || out.empty()) return 0;
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (!stream_.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return base::failf("write 100 Continue failed");
    }
    if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
    auto& body = parser_.get().body();
    for (;;) {
      body.data = out.data();
      body.size = out.size();
      boost::system::error_code ec;
      http::read(stream_, buffer_, parser_, ec);
      const size_t got = out.size() - body.size;
      if (ec && ec != http::error::need_buffer) return base::fail(bodyError(ec));
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  // True when the connection can carry another request: the body was read
  // whole, or what is left of it is small enough to skip.
  bool finish() {
    if (parser_.is_done()) return true;
    // The client still waits for our go-ahead and will not send the body.
    if (expectContinue_ && !continueSent_) return false;
    std::array<char, 16 * 1024> scratch;
    size_t discarded = 0;
    while (!parser_.is_done()) {
      if (discarded > kMaxDiscardBytes) return false;
      auto got = read(scratch);
      if (!got) return false;
      discarded += *got;
    }
    return true;
  }

 private:
  static base::Error bodyError(const boost::system::error_code& ec) {
    if (ec == http::error::partial_message || ec == boost::asio::error::eof) return base::Error("unexpected EOF");
    return base::Error("read request body: " + ec.message());
  }

  socketStream& stream_;
  beast::flat_buffer& buffer_;
  requestParser& parser_;
  bool expectContinue_;
  bool continueSent_ = false;
};

bool writeReply(socketStream& stream, gatewayReply& reply, unsigned requestVersion, bool headRequest, bool keepAlive) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(reply.status);
  response.set(http::field::date, httpDate());
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  if (!keepAlive) {
    response.set(http::field::connection, "close");
  } else if (requestVersion < 11) {
    response.set(http::field::connection, "keep-alive");
  }
  const bool bodyAllowed = reply.status >= 200 && reply.status != 204 && reply.status != 304;
  if (bodyAllowed) response.content_length(reply.contentLength.value_or(reply.body.size()));
  const bool sendBody = bodyAllowed && !headRequest;
  const bool sendFile = sendBody && reply.file.valid();
  if (sendBody && !sendFile) response.body() = std::move(reply.body);

  http::response_serializer<http::string_body> serializer(response);
  boost::system::error_code ec;
  if (!sendFile) {
    if (sendBody) {
      http::write(stream, serializer, ec);
    } else {
      http::write_header(stream, serializer, ec);
    }
    return !ec;
  }
  stream.setMoreFollows(*reply.contentLength > 0);
  http::write_header(stream, serializer, ec);
  stream.setMoreFollows(false);
  return !ec && stream.sendFile(reply.file.fd(), *reply.contentLength);
}

void refuseAndClose(socketStream& stream, gatewayReply reply) {
  if (writeReply(stream, reply, 11, false, false)) stream.closeWriteAndDrain(kCloseLinger);
}

// Reads the next request's header, due by the deadline. On failure answers
// what deserves an answer (time-outs and vanished peers get none) and
// returns false: the connection ends.
bool readRequestHeader(socketStream& stream, beast::flat_buffer& buffer, requestParser& parser,
                       clock::time_point deadline) {
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);
  stream.setReadDeadline(deadline);
  boost::system::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  stream.setReadDeadline(std::nullopt);
  if (ec == boost::asio::error::timed_out || ec == boost::asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return false;
  }
  if (ec == http::error::header_limit) {
    refuseAndClose(stream, protocolErrorReply(431, "431 Request Header Fields Too Large"));
    return false;
  }
  if (ec) {
    refuseAndClose(stream, protocolErrorReply(400, "400 Bad Request"));
    return false;
  }
  const auto& header = parser.get();
  if (header.version() >= 11 && header.find(http::field::host) == header.end()) {
    refuseAndClose(stream, protocolErrorReply(400, "400 Bad Request: missing required Host header"));
    return false;
  }
  return true;
}

}  // namespace

void serveGatewayConnection(int fd, const connectionEnvironment& env, clock::time_point acceptedAt) {
  socketStream stream(fd);
  beast::flat_buffer buffer;
  bool firstRequest = true;
  for (;;) {
    // Idle connections wait without limit, as the server has no idle
    // time-out; the first request's header is due 10 s after accept.
    std::optional<clock::time_point> waitDeadline;
    if (firstRequest) waitDeadline = acceptedAt + kReadHeaderTimeout;
    if (buffer.size() == 0 &&
        stream.waitForBytesOrWake(env.wakeFd, waitDeadline) != socketStream::waitResult::readable) {
      return;
    }
    requestParser parser;
    if (!readRequestHeader(stream, buffer, parser, waitDeadline.value_or(clock::now() + kReadHeaderTimeout))) return;

    const auto& header = parser.get();
    const bool expectContinue = header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue");
    parsedBody body(stream, buffer, parser, expectContinue);
    gatewayRequest request{header.method_string(), header.target(), header["X-Ondrel-Storage-Key"],
                           header["X-Ondrel-Storage-Token"], body};
    gatewayReply reply = env.handler.serve(request);

    const bool keepAlive = header.keep_alive() && !reply.closeConnection && body.finish() && !env.draining.load();
    if (!writeReply(stream, reply, header.version(), header.method() == http::verb::head, keepAlive)) return;
    if (!keepAlive) return stream.closeWriteAndDrain(kCloseLinger);
    firstRequest = false;
  }
}

}  // namespace storage::internal
