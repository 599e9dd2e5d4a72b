// The bytes of the event loops' HTTP: reply headers must match what Beast's
// serializer wrote for the same reply, and the header reader must see what
// Beast's own request parser sees, however the request is cut into reads.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/internal/reply_header.h"
#include "storage/internal/request_head.h"
#include "storage/internal/server_tuning.h"

namespace storage::internal {
namespace {

namespace http = boost::beast::http;

// Both sides get this same fixed text, so the Date field cannot differ and whole headers compare
// as strings.
constexpr std::string_view kDate = "Tue, 07 May 2024 10:11:12 GMT";

// The header as Beast's serializer writes it for the reply.
std::string beastHeader(const gatewayReply& reply, unsigned requestVersion, bool keepAlive) {
  http::response<http::string_body> response;
  // Replies are written as 1.1 even to a 1.0 request; requestVersion decides nothing here but the
  // Connection field.
  response.version(11);
  response.result(reply.status);
  response.set(http::field::date, kDate);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  // The Connection field appears only where the reply departs from the default of the request's
  // version. A kept 1.1 connection gets no field, a kept 1.0 connection needs an explicit
  // keep-alive, and an ending one says close in either version.
  if (!keepAlive) {
    response.set(http::field::connection, "close");
  } else if (requestVersion < 11) {
    response.set(http::field::connection, "keep-alive");
  }
  // Statuses below 200, 204 and 304 carry no length. Otherwise contentLength wins over the body
  // size, so an object of 4096 bytes announces 4096 although its body string is empty, and the 405
  // without a body announces 0.
  if (reply.status >= 200 && reply.status != 204 && reply.status != 304) {
    response.content_length(reply.contentLength.value_or(reply.body.size()));
  }
  http::response_serializer<http::string_body> serializer(response);
  // Splitting makes the serializer hand out the header apart from the body, so the loop can stop
  // at is_header_done with no body bytes collected. Each piece must be consumed, or next would
  // offer it again.
  serializer.split(true);
  std::string header;
  boost::system::error_code ec;
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      header += boost::beast::buffers_to_string(buffers);
      serializer.consume(boost::asio::buffer_size(buffers));
    });
    // The message is returned in place of a header, so the comparison in the test fails and prints
    // the reason.
    if (ec) return "serializer failed: " + ec.message();
  }
  return header;
}

struct replyCase {
  std::string name;
  unsigned status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<uint64_t> objectSize;  // a reply that sends an object file of this size
  unsigned requestVersion;
  bool headRequest;
  bool keepAlive;
  // The last two fields are expectations, not inputs: whether the body string or the object file
  // must follow the header.
  bool sendsBody;
  bool sendsFile;
};

gatewayReply makeReply(const replyCase& c) {
  gatewayReply reply;
  reply.status = c.status;
  reply.headers = c.headers;
  reply.body = c.body;
  // The test is for a set optional, not for a size above zero: emptyObject has size 0 and still
  // becomes a file reply. The descriptor only has to be open, as the announced size comes from
  // contentLength and the file is not read here.
  if (c.objectSize) {
    reply.contentLength = c.objectSize;
    reply.file = fileHandle(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  return reply;
}

TEST(GatewayReplyHeader, MatchesBeastsSerializerAndSaysWhatFollows) {
  const std::string json = "{\"error\":\"storage object was not found\"}\n";
  const std::vector<std::pair<std::string, std::string>> jsonType = {{"Content-Type", "application/json"}};
  const std::vector<std::pair<std::string, std::string>> textType = {{"Content-Type", "text/plain; charset=utf-8"}};
  const std::vector<std::pair<std::string, std::string>> pageHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                                                                        {"X-Content-Type-Options", "nosniff"}};
  // Values follow the field order of replyCase, ending in requestVersion, headRequest, keepAlive,
  // sendsBody, sendsFile. The HEAD cases pair with a GET of the same kind: the header still
  // announces the length, but neither body nor file may follow.
  const replyCase cases[] = {
      {"object", 200, {}, "", 4096, 11, false, true, false, true},
      {"emptyObject", 200, {}, "", 0, 11, false, true, false, true},
      {"objectToHead", 200, {}, "", 4096, 11, true, true, false, false},
      {"errorOverHttp10KeepAlive", 404, jsonType, json, {}, 10, false, true, true, false},
      {"errorToHead", 404, jsonType, json, {}, 11, true, true, false, false},
      {"deleted", 204, {}, "", {}, 11, false, true, false, false},
      {"methodNotAllowedClosing", 405, {{"Allow", "GET,HEAD,PUT,DELETE"}}, "", {}, 11, false, false, false, false},
      {"headerTooLarge", 431, textType, "431 Request Header Fields Too Large", {}, 11, false, false, true, false},
      {"stored", 200, jsonType, "{\"digest\":\"sha256:00\",\"size_bytes\":3}\n", {}, 11, false, true, true, false},
      {"notFoundPage", 404, pageHeaders, "404 page not found\n", {}, 10, false, false, true, false},
      {"serverError", 500, jsonType, "{}\n", {}, 11, false, true, true, false},
  };
  for (const replyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const gatewayReply reply = makeReply(c);
    // The string starts out filled to show that formatReplyHeader replaces old content; appending
    // to it would break the comparison below.
    std::string header = "stale bytes from the last reply";
    const replyPayload payload = formatReplyHeader(header, reply, kDate, c.requestVersion, c.headRequest, c.keepAlive);
    EXPECT_EQ(header, beastHeader(reply, c.requestVersion, c.keepAlive));
    EXPECT_EQ(payload.body, c.sendsBody);
    EXPECT_EQ(payload.file, c.sendsFile);
    EXPECT_EQ(payload.fileLength, c.sendsFile ? *reply.contentLength : 0);
  }
}

// What Beast's own request parser makes of a whole request.
requestHead beastHead(std::string_view request) {
  // The header is put in one piece and no body bytes are supplied. Afterwards is_done tells
  // whether a body is still due: Content-Length 5 or chunked coding leaves the parser unfinished,
  // while Content-Length 0 or no length at all completes it.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(request.data(), request.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  const auto& header = parser.get();
  return requestHead{
      .method = std::string(header.method_string()),
      .target = std::string(header.target()),
      .keyHeader = std::string(header["X-Ondrel-Storage-Key"]),
      .tokenHeader = std::string(header["X-Ondrel-Storage-Token"]),
      .version = header.version(),
      .hasHost = header.find(http::field::host) != header.end(),
      .keepAlive = header.keep_alive(),
      .hasBody = !parser.is_done(),
  };
}

// Feeds the request as a connection does, in two reads split at `split`.
// Between reads the unconsumed bytes move to fresh storage and the old
// storage is scribbled over, so a view kept into it shows.
requestHeadReader::progress feedSplit(requestHeadReader& reader, std::string_view request, size_t split) {
  auto window = std::make_unique<std::string>(request.substr(0, split));
  // Set by feed to the number of bytes it is finished with; the rest must be offered again at the
  // front of the next window.
  size_t used = 0;
  auto progress = reader.feed(*window, used);
  // The first piece may settle the matter, as when split equals the request size or the malformed
  // part lies before it. The second read is then skipped.
  if (progress != requestHeadReader::progress::needMore) return progress;
  // The tail is copied before the fill destroys it. With split 20 and used 16, four bytes move
  // over and the request from byte 20 on is appended, so the second window starts at byte 16 of
  // the request.
  auto moved = std::make_unique<std::string>(window->substr(used));
  std::fill(window->begin(), window->end(), '#');
  window = std::move(moved);
  window->append(request.substr(split));
  // The last window is freed on return, yet the test reads head() afterwards, so the fields must
  // not point into this window either.
  return reader.feed(*window, used);
}

// Uses EXPECT so that one bad split reports each differing field. A field added to requestHead has
// to be added here and in beastHead, or it goes uncompared.
void expectSameHead(const requestHead& got, const requestHead& want) {
  EXPECT_EQ(got.method, want.method);
  EXPECT_EQ(got.target, want.target);
  EXPECT_EQ(got.keyHeader, want.keyHeader);
  EXPECT_EQ(got.tokenHeader, want.tokenHeader);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.hasHost, want.hasHost);
  EXPECT_EQ(got.keepAlive, want.keepAlive);
  EXPECT_EQ(got.hasBody, want.hasBody);
}

TEST(GatewayRequestHead, SeesWhatBeastSeesAtEverySplit) {
  // Several entries differ in one respect to pin a single flag: 1.0 with and without keep-alive,
  // 1.1 with close, and a length of 5 against 0 for hasBody. The 1.1 request without Host still
  // parses, and hasHost reports the lack.
  const std::string requests[] = {
      "GET /v1/storage/p/object/o?storage_token=t HTTP/1.1\r\nHost: gw\r\nX-Ondrel-Storage-Key: the-key\r\n"
      "X-Ondrel-Storage-Token: the-token\r\n\r\n",
      // Names in any case; the first of repeated fields counts.
      "HEAD /v1/storage/p/object/o HTTP/1.1\r\nhost: gw\r\nx-ondrel-storage-key: first\r\n"
      "X-ONDREL-STORAGE-KEY: second\r\n\r\n",
      // A folded value, which Beast hands over from a scratch buffer.
      "GET /x HTTP/1.1\r\nHost: gw\r\nX-Ondrel-Storage-Token: part one\r\n  part two\r\n\r\n",
      "GET /x HTTP/1.0\r\n\r\n",
      "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "DELETE /x HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n",
      "GET /x HTTP/1.1\r\n\r\n",
      "PUT /x HTTP/1.1\r\nHost: gw\r\nContent-Length: 5\r\n\r\n",
      "PUT /x HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET http://gw/v1/storage/p/object/o HTTP/1.1\r\nHost: gw\r\n\r\n",
  };
  for (const std::string& request : requests) {
    const requestHead want = beastHead(request);
    // Both ends are included: split 0 makes the first read empty, and split at the full size
    // delivers everything at once.
    for (size_t split = 0; split <= request.size(); ++split) {
      SCOPED_TRACE(request.substr(0, request.find('\r')) + " split at " + std::to_string(split));
      requestHeadReader reader(kMaxHeaderBytes);
      // A reader that served a request before starts clean.
      size_t used = 0;
      // The earlier request carries a key so that a field surviving reset shows up: a request
      // without a key header must end with an empty one, not with "old".
      ASSERT_EQ(reader.feed("GET /before HTTP/1.1\r\nHost: a\r\nX-Ondrel-Storage-Key: old\r\n\r\n", used),
                requestHeadReader::progress::complete);
      reader.reset();
      // Stops the test on failure, since the head is worth comparing only once the reader is
      // complete.
      ASSERT_EQ(feedSplit(reader, request, split), requestHeadReader::progress::complete);
      expectSameHead(reader.head(), want);
    }
  }
}

TEST(GatewayRequestHead, BoundsTheWholeHeaderAndRefusesMalformedOnes) {
  const auto withFields = [](size_t count) {
    std::string request = "GET /x HTTP/1.1\r\nHost: gw\r\n";
    // Each field takes 97 bytes: 15 for name, colon and space, 80 of filler and 2 for the line
    // end. With 29 bytes around them, 150 fields make 14579 bytes and 170 make 16519, on either
    // side of 16384.
    for (size_t i = 0; i < count; ++i) request += fmt::format("X-Filler-{:04}: {}\r\n", i, std::string(80, 'f'));
    return request + "\r\n";
  };
  struct errorCase {
    std::string name;
    std::string request;
    requestHeadReader::progress want;
  };
  // The two oversized cases reach the limit differently. One has a single field beyond it; the
  // other has only short fields, so the total must be counted across fields and across reads.
  const errorCase cases[] = {
      // About 100 bytes a field: 160 fields pass 16 KiB, 150 stay below.
      {"justBelowTheLimit", withFields(150), requestHeadReader::progress::complete},
      {"overTheLimitInSmallFields", withFields(170), requestHeadReader::progress::tooLarge},
      {"oneHugeField", "GET /x HTTP/1.1\r\nHost: gw\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n",
       requestHeadReader::progress::tooLarge},
      {"bareLineFeeds", "GET /x HTTP/1.1\nHost: gw\n\n", requestHeadReader::progress::malformed},
      {"badVersion", "GET /x HTTP/2.0\r\nHost: gw\r\n\r\n", requestHeadReader::progress::malformed},
      {"spaceInName", "GET /x HTTP/1.1\r\nBad Name: v\r\n\r\n", requestHeadReader::progress::malformed},
  };
  for (const errorCase& c : cases) {
    // Whole, and in the reads a slow client would cause.
    for (size_t split : {c.request.size(), size_t{100}, size_t{4096}, c.request.size() - 1}) {
      SCOPED_TRACE(c.name + " split at " + std::to_string(split));
      requestHeadReader reader(kMaxHeaderBytes);
      // The clamp serves the short requests: bareLineFeeds has 26 bytes, and feedSplit's substr
      // would throw for a start of 100 or 4096.
      EXPECT_EQ(feedSplit(reader, c.request, std::min(split, c.request.size())), c.want);
    }
  }
}

}  // namespace
}  // namespace storage::internal
