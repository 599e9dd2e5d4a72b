// Connection handling of a real gateway: many keep-alive clients at once,
// pipelining, slow readers, uploads between downloads on one connection,
// the first header's deadline, protocol refusals, and shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "storage/internal/server_tuning.h"
#include "storage/testing/gateway_fixture.h"

namespace storage::testing {
namespace {

using namespace std::chrono_literals;
using internal::scopedServerTuning;

// `extra` goes in front of the blank line that ends the header, so each line in it must bring its
// own CRLF.
std::string getRequest(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: gateway\r\n{}\r\n{}\r\n", target, keyHeader(), extra);
}

// Content-Length is sent only with a body, so HEAD and DELETE requests carry no framing at all.
std::string request(std::string_view method, std::string_view target, std::string_view body = "") {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: gateway\r\n{}\r\n", method, target, keyHeader());
  if (!body.empty()) text += fmt::format("Content-Length: {}\r\n", body.size());
  return text + "\r\n" + std::string(body);
}

// The kernel completes a connection for any listening socket, even before the server accepts it. A
// failed connect therefore shows that the listening socket itself is gone.
bool acceptsConnections(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Bigger than every socket buffer on the way, so a reader that stops
// reading stalls the server's sends.
constexpr size_t kLargeObjectBytes = 24 * 1024 * 1024;
// Passed to rawConnection by the clients that are meant to stall a download.
constexpr int kSlowReaderBuffer = 4 * 1024;

using GatewayConnectionLoad = gatewayTest;

TEST_F(GatewayConnectionLoad, ServesManyOpenKeepAliveConnectionsInTurn) {
  const std::string small = patternedBytes(1000, 1);
  const std::string larger = patternedBytes(300 * 1024, 2);
  putObjectFile("p1", "small", small);
  putObjectFile("p1", "larger", larger);
  // One loop multiplexes them all; several spread them.
  for (unsigned loops : {1u, 3u}) {
    SCOPED_TRACE(loops);
    // Set before startGateway in each pass, so the clients of that pass meet a gateway with this
    // number of loops.
    scopedServerTuning tuning({.eventLoops = loops});
    startGateway();
    std::vector<std::unique_ptr<rawConnection>> clients;
    for (int i = 0; i < 120; ++i) clients.push_back(std::make_unique<rawConnection>(port()));
    for (int round = 0; round < 3; ++round) {
      // Every client asks before any reads, so replies wait on each other.
      for (size_t i = 0; i < clients.size(); ++i) {
        // The large object moves round the clients: 0, 3, 6... in round 0, then 2, 5, 8..., then
        // 1, 4, 7... After three rounds every connection has carried it once, along with two small
        // ones.
        clients[i]->send(getRequest(objectPath("p1", (i + round) % 3 == 0 ? "larger" : "small")));
      }
      for (size_t i = 0; i < clients.size(); ++i) {
        const auto reply = clients[i]->readReply();
        ASSERT_TRUE(reply) << "client " << i << " round " << round;
        EXPECT_EQ(reply->status, 200);
        // HTTP/1.1 keeps connections open by default, so the reply has no need to say so.
        EXPECT_FALSE(reply->headers.contains("connection"));
        EXPECT_TRUE(reply->body == ((i + round) % 3 == 0 ? larger : small)) << "client " << i;
      }
    }
  }
}

TEST_F(GatewayConnectionLoad, AnswersPipelinedRequestsInOrder) {
  putObjectFile("p1", "a", "object a");
  putObjectFile("p1", "b", "object b");
  rawConnection connection(port());
  // One write: reads, a miss, an upload (which leaves the loop and comes
  // back with the requests behind it), and reads that see its effect.
  connection.send(getRequest(objectPath("p1", "a")) + request("HEAD", objectPath("p1", "b")) +
                  getRequest(objectPath("p1", "missing")) + request("PUT", objectPath("p1", "c"), "object c") +
                  getRequest(objectPath("p1", "c")) + request("DELETE", objectPath("p1", "a")) +
                  getRequest(objectPath("p1", "a")) + getRequest("/elsewhere") +
                  getRequest(objectPath("p1", "b"), "Connection: close\r\n"));
  // `head` tells readReply that no body follows, whatever length the reply's header states.
  struct expected {
    int status;
    std::string body;
    bool head = false;
  };
  // One entry per request, in the order sent. Object c is found only because the PUT ahead of it
  // took effect, and the second read of a is a 404 because of the DELETE. "object c" is 8 bytes
  // long, hence size_bytes 8; the doubled braces are fmt's escape for single ones.
  const expected replies[] = {
      {200, "object a"},
      {200, "", true},
      {404, errorBody("storage object was not found")},
      {200, fmt::format("{{\"digest\":\"sha256:{}\",\"size_bytes\":8}}\n", sha256Hex("object c"))},
      {200, "object c"},
      {204, ""},
      {404, errorBody("storage object was not found")},
      {404, "404 page not found\n"},
      {200, "object b"},
  };
  for (size_t i = 0; i < std::size(replies); ++i) {
    const auto reply = connection.readReply(replies[i].head);
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(reply->status, replies[i].status) << "reply " << i;
    EXPECT_EQ(reply->body, replies[i].body) << "reply " << i;
  }
  // The last request asked for the close; the ones before it must not cause it.
  EXPECT_TRUE(connection.readUntilClosed());
  EXPECT_EQ(connection.readReply(), std::nullopt) << "no reply beyond the requests";
}

TEST_F(GatewayConnectionLoad, PipelinesBeyondOneBufferful) {
  putObjectFile("p1", "a", "AAAA");
  putObjectFile("p1", "b", "BB");
  // Far more requests than the connection buffers at once; each request's
  // bytes straddle reads somewhere.
  std::string burst;
  // The bodies alternate and differ in length, so a reply that is lost, doubled or out of order
  // shows up at once.
  for (int i = 0; i < 400; ++i) burst += getRequest(objectPath("p1", i % 2 == 0 ? "a" : "b"));
  rawConnection connection(port());
  connection.send(burst);
  for (int i = 0; i < 400; ++i) {
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply) << "reply " << i;
    // Fatal, because after one misplaced reply all the later comparisons would be off as well.
    ASSERT_EQ(reply->body, i % 2 == 0 ? "AAAA" : "BB") << "reply " << i;
  }
}

TEST_F(GatewayConnectionLoad, StalledDownloadDoesNotHoldUpTheLoop) {
  // With more than one loop the small reads could be served by another loop, and the test would
  // show nothing.
  scopedServerTuning tuning({.eventLoops = 1});
  startGateway();
  const std::string large = patternedBytes(kLargeObjectBytes, 3);
  putObjectFile("p1", "large", large);
  putObjectFile("p1", "small", "small object");

  // This client sends its request and then reads nothing until the small reads are done, so the
  // server's sends come to a halt partway through the object.
  rawConnection stalled(port(), kSlowReaderBuffer);
  stalled.send(getRequest(objectPath("p1", "large")));
  // The only loop now has a reply it cannot finish; others still get theirs.
  for (int i = 0; i < 3; ++i) {
    const httpReply other = send({.target = objectPath("p1", "small"), .headers = {keyHeader()}});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "small object");
  }
  // Reading now drains the socket, and the server has to go on from the byte where it stopped; a
  // wrong offset would show in the comparison of the whole body.
  const auto reply = stalled.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("content-length"), std::to_string(kLargeObjectBytes));
  EXPECT_TRUE(reply->body == large) << "the download resumed where the socket filled up";
  // And the connection carries on.
  stalled.send(getRequest(objectPath("p1", "small")));
  const auto next = stalled.readReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "small object");
}

TEST_F(GatewayConnectionLoad, ClientLeavingMidDownloadHarmsNoOne) {
  // A single loop has to survive all three departures, since there is no other to answer the last
  // request.
  scopedServerTuning tuning({.eventLoops = 1});
  startGateway();
  putObjectFile("p1", "large", patternedBytes(kLargeObjectBytes, 7));
  putObjectFile("p1", "small", "small object");
  for (int i = 0; i < 3; ++i) {
    rawConnection leaving(port(), kSlowReaderBuffer);
    leaving.send(getRequest(objectPath("p1", "large")));
    // Waits for the reply's header, so the download has begun when `leaving` goes out of scope and
    // closes with most of the object unread.
    ASSERT_TRUE(leaving.readUntil("\r\n\r\n"));
    // Closing with unread bytes resets the connection under the server's
    // sendfile(2), which raises SIGPIPE unless the loop blocks it.
  }
  // The gateway shares the test's process, so a fatal signal would have ended the whole test
  // before this point.
  const httpReply other = send({.target = objectPath("p1", "small"), .headers = {keyHeader()}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "small object");
}

TEST_F(GatewayConnectionLoad, UploadsBetweenDownloadsKeepTheConnection) {
  putObjectFile("p1", "a", "first a");
  const std::string bigUpload = patternedBytes(3 * 1024 * 1024, 4);  // sent after 100-continue
  // One client for all steps, so that it can reuse its connection and report when it had to open a
  // new one.
  httpClient client(port());
  struct step {
    httpCall call;
    long status;
    std::string body;
  };
  // The steps cover uploads with a known length and a chunked one. Each is followed by requests
  // for the same object, which must see the new content on the same connection.
  const step steps[] = {
      {{.target = objectPath("p1", "a"), .headers = {keyHeader()}}, 200, "first a"},
      {{.target = objectPath("p1", "a"), .headers = {keyHeader()}}, 200, "first a"},
      {{.method = "PUT", .target = objectPath("p1", "a"), .headers = {keyHeader()}, .body = bigUpload}, 200, ""},
      {{.target = objectPath("p1", "a"), .headers = {keyHeader()}}, 200, bigUpload},
      {{.method = "PUT", .target = objectPath("p1", "b"), .headers = {keyHeader()}, .body = "b", .chunked = true},
       200,
       ""},
      {{.method = "HEAD", .target = objectPath("p1", "b"), .headers = {keyHeader()}}, 200, ""},
      {{.target = objectPath("p1", "b"), .headers = {keyHeader()}}, 200, "b"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const httpReply reply = client.send(steps[i].call);
    EXPECT_EQ(reply.status, steps[i].status);
    // An empty `body` means "not compared": a PUT is answered with the digest line and a HEAD with
    // nothing.
    if (!steps[i].body.empty()) {
      EXPECT_TRUE(reply.body == steps[i].body);
    }
    // Only the first call may open a connection. A 1 later on would mean that the gateway closed
    // it after the step before.
    EXPECT_EQ(reply.newConnections, i == 0 ? 1 : 0);
  }
}

using GatewayConnectionLimits = gatewayTest;

// Four clients stop at different points: before any byte, inside the first header, between two
// requests, and inside the second header. Only the one between requests may stay; a header that
// has been started is under the limit on later requests too.
TEST_F(GatewayConnectionLimits, FirstHeaderIsDueSoonAfterAcceptLaterOnesMayWait) {
  constexpr auto kLimit = 300ms;
  scopedServerTuning tuning({.readHeaderTimeout = kLimit});
  startGateway();
  // "/" is outside the storage prefix, so it needs no key, and its 404 leaves the connection open.
  const std::string first = "GET / HTTP/1.1\r\nHost: gateway\r\n\r\n";

  rawConnection silent(port());
  rawConnection halfHeader(port());
  halfHeader.send("GET / HTTP/1.1\r\nHost: gate");
  rawConnection idleAfterOne(port());
  idleAfterOne.send(first);
  // Reading the reply first makes sure that the connection has its first request behind it when
  // the waiting starts.
  ASSERT_TRUE(idleAfterOne.readReply());
  rawConnection stuckSecond(port());
  stuckSecond.send(first);
  ASSERT_TRUE(stuckSecond.readReply());
  stuckSecond.send("GET / HTTP/1.1\r\nHo");

  // Twice the limit, 600 ms, so every deadline that applies has passed.
  std::this_thread::sleep_for(2 * kLimit);
  // An idle keep-alive connection waits without limit.
  idleAfterOne.send(first);
  const auto late = idleAfterOne.readReply();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 404);

  // The others were closed without a reply (beyond the one served).
  EXPECT_TRUE(silent.readUntilClosed());
  // The connection just ends: a client that never completed a header gets no error reply.
  EXPECT_EQ(silent.received(), "");
  EXPECT_TRUE(halfHeader.readUntilClosed());
  EXPECT_EQ(halfHeader.received(), "");
  EXPECT_TRUE(stuckSecond.readUntilClosed());
  // The stream ends with the reply to the first request, so nothing was sent for the unfinished
  // second one.
  EXPECT_TRUE(stuckSecond.received().ends_with("404 page not found\n")) << stuckSecond.received();
}

TEST_F(GatewayConnectionLimits, HeaderArrivingInPiecesIsReadWhole) {
  putObjectFile("p1", "o1", "pieces");
  rawConnection connection(port());
  // Byte by byte, so the header is parsed across many reads and the
  // connection's buffer moves under it.
  for (char c : getRequest(objectPath("p1", "o1"))) {
    connection.send(std::string_view(&c, 1));
    // A short pause lets the bytes arrive singly; sent back to back they could be merged into a
    // few larger reads.
    std::this_thread::sleep_for(200us);
  }
  const auto reply = connection.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "pieces");
}

TEST_F(GatewayConnectionLimits, ConnectionRulesFollowVersionAndHeaders) {
  struct connectionCase {
    std::string name;
    std::string request;
    int status;
    std::string connectionHeader;  // the reply's, "" when absent
    bool staysOpen;
    std::string body;
  };
  const std::string notFound = "404 page not found\n";
  // HTTP/1.1 stays open unless told to close, and says nothing about it. HTTP/1.0 closes unless
  // the client asks for keep-alive, and then the reply must confirm it. Requests refused while the
  // header is read always close, since where the next one would begin is uncertain.
  const connectionCase cases[] = {
      {"http11KeepsOpen", "GET / HTTP/1.1\r\nHost: g\r\n\r\n", 404, "", true, notFound},
      {"http11Close", "GET / HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n", 404, "close", false, notFound},
      {"http10Closes", "GET / HTTP/1.0\r\n\r\n", 404, "close", false, notFound},
      {"http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 404, "keep-alive", true, notFound},
      {"http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", 400, "close", false,
       "400 Bad Request: missing required Host header"},
      {"malformed", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400, "close", false, "400 Bad Request"},
      {"badEscape", "GET /v1/storage/p/object/%zz HTTP/1.1\r\nHost: g\r\n\r\n", 400, "close", false, "400 Bad Request"},
      {"headerTooLarge", "GET / HTTP/1.1\r\nHost: g\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n", 431, "close",
       false, "431 Request Header Fields Too Large"},
  };
  for (const connectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    rawConnection connection(port());
    connection.send(c.request);
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("connection"), c.connectionHeader);
    EXPECT_EQ(reply->body, c.body);
    // Holds for the protocol refusals as well as for the ordinary replies.
    EXPECT_TRUE(reply->head.find("\r\nDate: ") != std::string::npos) << reply->head;
    // Only a second request that gets an answer proves that the connection is still in use; the
    // header alone would not.
    if (c.staysOpen) {
      connection.send("GET / HTTP/1.1\r\nHost: g\r\n\r\n");
      EXPECT_TRUE(connection.readReply());
    } else {
      EXPECT_TRUE(connection.readUntilClosed());
    }
  }
}

TEST(GatewayConnectionShutdown, ClosesIdleConnectionsAtOnceAndLetsADownloadFinish) {
  testsupport::TempDir dir;
  // No grace is given, so the default of five seconds applies, which leaves the download time to
  // finish.
  runningGateway gateway({.listen = "127.0.0.1:0", .key = std::string(kGatewayKey), .nodeRoot = dir.path()});
  const std::string large = patternedBytes(kLargeObjectBytes, 5);
  std::filesystem::create_directories(dir.path() + "/p1/objects");
  // Written to <root>/<pool>/objects/<object>.blob directly, because this test runs without the
  // fixture and its helpers.
  testsupport::writeFile(dir.path() + "/p1/objects/large.blob", large);

  std::vector<std::unique_ptr<rawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<rawConnection>(gateway.port));
    idle.back()->send("GET / HTTP/1.1\r\nHost: g\r\n\r\n");
    ASSERT_TRUE(idle.back()->readReply());
  }
  // Connected but silent, it must be closed at shutdown like the clients that were served once and
  // are now idle.
  rawConnection neverAsked(gateway.port);
  rawConnection downloading(gateway.port, kSlowReaderBuffer);
  downloading.send(getRequest(objectPath("p1", "large")));
  // With the reply's header in hand the download is surely running when the context is cancelled,
  // so it falls under the grace period.
  ASSERT_TRUE(downloading.readUntil("\r\n\r\n"));

  gateway.ctx->cancel();
  for (auto& connection : idle) EXPECT_TRUE(connection->readUntilClosed());
  EXPECT_TRUE(neverAsked.readUntilClosed());
  EXPECT_EQ(neverAsked.received(), "");
  // Serving goes on while the download is under way.
  EXPECT_EQ(gateway.done.wait_for(100ms), std::future_status::timeout);

  // Nothing has been read since the header, which kept the download from ending; only this read
  // lets it complete.
  const auto reply = downloading.readReply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body == large);
  EXPECT_TRUE(downloading.readUntilClosed()) << "no further request is taken while draining";
  ASSERT_EQ(gateway.done.wait_for(5s), std::future_status::ready);
  // Ending by the context is no failure: serving reports success even though it had a running
  // request to wait for.
  EXPECT_TRUE(gateway.done.get());
}

TEST(GatewayConnectionShutdown, CutsOffADownloadThatOutlastsTheGrace) {
  testsupport::TempDir dir;
  // A grace of 200 ms that the client outlasts by not reading after the header.
  runningGateway gateway(
      {.listen = "127.0.0.1:0", .key = std::string(kGatewayKey), .nodeRoot = dir.path(), .shutdownGrace = 200ms});
  std::filesystem::create_directories(dir.path() + "/p1/objects");
  testsupport::writeFile(dir.path() + "/p1/objects/large.blob", patternedBytes(kLargeObjectBytes, 6));
  rawConnection downloading(gateway.port, kSlowReaderBuffer);
  downloading.send(getRequest(objectPath("p1", "large")));
  ASSERT_TRUE(downloading.readUntil("\r\n\r\n"));

  gateway.ctx->cancel();
  // Must end soon after the grace although the download can't complete; a server that waited for
  // it would time out here.
  ASSERT_EQ(gateway.done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(gateway.done.get());
  // Collects what was already on its way when the connection was cut.
  downloading.readToEnd();
  // Even with the reply's header counted in, fewer bytes came than the object holds, so the body
  // was broken off.
  EXPECT_LT(downloading.received().size(), kLargeObjectBytes);
  // New connections are refused too, so the listening socket is closed by the time serving has
  // ended.
  EXPECT_FALSE(acceptsConnections(gateway.port));
}

}  // namespace
}  // namespace storage::testing
