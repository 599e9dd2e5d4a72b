#include "storage/internal/gateway_connection.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>

#include "storage/internal/reply_header.h"
#include "storage/internal/server_tuning.h"
#include "storage/internal/socket_stream.h"

namespace storage::internal {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using clock = std::chrono::steady_clock;

// Reads of a request body fill this much of the connection buffer at once.
constexpr size_t kBodyReadSize = 256 * 1024;
// An unread body up to this size is skipped to keep the connection.
constexpr size_t kMaxDiscardBytes = 256 * 1024;
// The header has arrived whole before the request comes here; this only
// bounds a parse that would wait, which cannot happen.
constexpr auto kHeaderAlreadyRead = std::chrono::seconds(1);

using requestParser = http::request_parser<http::buffer_body>;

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
  std::string header;
  const replyPayload payload = formatReplyHeader(header, reply, httpDate(), requestVersion, headRequest, keepAlive);
  boost::system::error_code ec;
  if (!payload.file) {
    const std::string_view body = payload.body ? std::string_view(reply.body) : std::string_view();
    const std::array<boost::asio::const_buffer, 2> text{boost::asio::buffer(header),
                                                        boost::asio::buffer(body.data(), body.size())};
    boost::asio::write(stream, text, ec);
    return !ec;
  }
  stream.setMoreFollows(payload.fileLength > 0);
  const bool headerSent = stream.writeAll(header);
  stream.setMoreFollows(false);
  return headerSent && stream.sendFile(reply.file.fd(), payload.fileLength);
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

std::optional<std::string> serveRequestWithBody(int fd, std::string_view buffered, const connectionEnvironment& env) {
  socketStream stream(fd);
  beast::flat_buffer buffer;
  const auto room = buffer.prepare(buffered.size());
  std::memcpy(room.data(), buffered.data(), buffered.size());
  buffer.commit(buffered.size());

  requestParser parser;
  if (!readRequestHeader(stream, buffer, parser, clock::now() + kHeaderAlreadyRead)) return std::nullopt;
  const auto& header = parser.get();
  const bool expectContinue = header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue");
  parsedBody body(stream, buffer, parser, expectContinue);
  gatewayRequest request{header.method_string(), header.target(), header["X-Ondrel-Storage-Key"],
                         header["X-Ondrel-Storage-Token"], body};
  gatewayReply reply = env.handler.serve(request);

  const bool keepAlive = header.keep_alive() && !reply.closeConnection && body.finish() && !env.draining.load();
  if (!writeReply(stream, reply, header.version(), header.method() == http::verb::head, keepAlive)) {
    return std::nullopt;
  }
  if (!keepAlive) {
    stream.closeWriteAndDrain(kCloseLinger);
    return std::nullopt;
  }
  const auto rest = buffer.data();
  return std::string(static_cast<const char*>(rest.data()), rest.size());
}

}  // namespace storage::internal
