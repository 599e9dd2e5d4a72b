// Object transfer through a real gateway: uploads, downloads, their failure
// modes, concurrency, and the server's life cycle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "storage/testing/gateway_fixture.h"

namespace storage::testing {
namespace {

using namespace std::chrono_literals;
using GatewayUpload = gatewayTest;

// Builds the exact body a successful PUT must return, trailing newline included. The doubled
// braces are fmt escapes for single ones, so five bytes of content give size_bytes 5 after the hex
// digest.
std::string storedReply(std::string_view content) {
  return fmt::format("{{\"digest\":\"sha256:{}\",\"size_bytes\":{}}}\n", sha256Hex(content), content.size());
}

// The declared length is independent of what a test sends afterwards, which lets tests hold an
// upload half finished. Text in extra must be whole header lines, each ending in CRLF, because the
// blank line that ends the header follows it directly.
std::string rawPutHeader(std::string_view target, size_t contentLength, std::string_view extra = "") {
  return fmt::format("PUT {} HTTP/1.1\r\nHost: gateway\r\n{}: {}\r\nContent-Length: {}\r\n{}\r\n", target,
                     "X-Ondrel-Storage-Key", kGatewayKey, contentLength, extra);
}

TEST_F(GatewayUpload, StoresReplacesAndServesObjectsWhole) {
  // Sizes around the copy buffer and the client's 100-continue threshold.
  for (size_t size : {size_t{0}, size_t{1}, size_t{256 * 1024 + 7}, size_t{3 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    // The size doubles as the pattern's seed. Every pass writes the same object name, so the first
    // pass creates the object and the later ones replace it.
    const std::string content = patternedBytes(size, static_cast<unsigned>(size));
    const httpReply put =
        send({.method = "PUT", .target = objectPath("p1", "o1"), .headers = {keyHeader()}, .body = content});
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.header("content-type"), "application/json");
    EXPECT_EQ(put.body, storedReply(content));

    const httpReply get = send({.target = objectPath("p1", "o1"), .headers = {keyHeader()}});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("content-length"), std::to_string(size));
    EXPECT_FALSE(get.hasHeader("content-type"));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands on failure, up to 3
    // MiB each here.
    EXPECT_TRUE(get.body == content);

    const httpReply head = send({.method = "HEAD", .target = objectPath("p1", "o1"), .headers = {keyHeader()}});
    EXPECT_EQ(head.status, 200);
    // HEAD announces the length of the body that a GET would carry, while sending none itself.
    EXPECT_EQ(head.header("content-length"), std::to_string(size));
    EXPECT_EQ(head.body, "");

    struct stat info {};
    ASSERT_EQ(::stat(objectFile("p1", "o1").c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0600 also
    // demands that those are clear.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(uploadTempFiles("p1").empty());
  }
}

TEST_F(GatewayUpload, TakesChunkedBodies) {
  const std::string content = patternedBytes(700 * 1024, 3);
  // Chunked framing does not announce the total length in advance, so the 716800 in the reply has
  // to come from counting the bytes that arrived.
  const httpReply put = send(
      {.method = "PUT", .target = objectPath("p1", "o1"), .headers = {keyHeader()}, .body = content, .chunked = true});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, storedReply(content));
  EXPECT_TRUE(testsupport::readFile(objectFile("p1", "o1")) == content);
}

TEST_F(GatewayUpload, AnswersExpectContinueBeforeTheBodyIsSent) {
  rawConnection connection(port());
  connection.send(rawPutHeader(objectPath("p1", "o1"), 5, "Expect: 100-continue\r\nConnection: close\r\n"));
  // The body is held back until a full header has arrived. A server that waited for the five bytes
  // before answering would leave both sides waiting.
  ASSERT_TRUE(connection.readUntil("\r\n\r\n"));
  EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 100 Continue\r\n")) << connection.received();
  connection.send("hello");
  const std::string reply = connection.readToEnd();
  EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with(storedReply("hello"))) << reply;
}

TEST_F(GatewayUpload, BodyThatBreaksOffKeepsThePreviousObject) {
  putObjectFile("p1", "o1", "previous version");
  rawConnection connection(port());
  // Ten of the declared 1000 bytes are sent, so the server is still owed 990 when the connection
  // closes.
  connection.send(rawPutHeader(objectPath("p1", "o1"), 1000) + "0123456789");
  // Seeing the temporary file proves that the upload is under way. Closing earlier could end the
  // connection before anything was written, and the test would then show nothing about cleanup.
  ASSERT_TRUE(eventually([&] { return uploadTempFiles("p1").size() == 1; }));
  connection.close();
  // The server notices the close and removes the file in its own time, so this polls instead of
  // checking once.
  EXPECT_TRUE(eventually([&] { return uploadTempFiles("p1").empty(); }));
  EXPECT_EQ(testsupport::readFile(objectFile("p1", "o1")), "previous version");
}

TEST_F(GatewayUpload, ReadersSeeTheOldOrTheNewObjectWhole) {
  const std::string before = patternedBytes(512 * 1024, 1);
  const std::string after = patternedBytes(512 * 1024, 2);
  putObjectFile("p1", "o1", before);

  // Sends the header and the first 256 KiB only, which holds the upload open until the test
  // supplies the rest.
  rawConnection upload(port());
  upload.send(rawPutHeader(objectPath("p1", "o1"), after.size(), "Connection: close\r\n") +
              after.substr(0, after.size() / 2));
  ASSERT_TRUE(eventually([&] { return uploadTempFiles("p1").size() == 1; }));

  // Readers racing the rest of the upload.
  std::atomic<bool> stop{false};
  // Counts replies that are neither version in full, including those with a status other than 200.
  // The threads only count; the verdict is given after they are joined.
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      httpClient client(port());
      // Checking stop at the end gives each reader at least one request, however early the flag is
      // set.
      do {
        const httpReply get = client.send({.target = objectPath("p1", "o1"), .headers = {keyHeader()}});
        if (get.status != 200 || (get.body != before && get.body != after)) ++torn;
        ++reads;
      } while (!stop);
    });
  }
  ASSERT_TRUE(eventually([&] { return reads >= 8; }));
  // Half of the new body is still unsent, so at this point only the old version is acceptable, not
  // either of the two.
  const std::string midway = httpClient(port()).send({.target = objectPath("p1", "o1"), .headers = {keyHeader()}}).body;
  EXPECT_TRUE(midway == before);

  upload.send(after.substr(after.size() / 2));
  const std::string reply = upload.readToEnd();
  EXPECT_TRUE(reply.ends_with(storedReply(after))) << reply.substr(0, 200);
  // Taken once the upload's reply is in. Of the next eight reads at most four, one per reader, can
  // have begun before this snapshot, so at least four run entirely after the replacement.
  const int readsAtRename = reads;
  ASSERT_TRUE(eventually([&] { return reads >= readsAtRename + 8; }));
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(testsupport::readFile(objectFile("p1", "o1")) == after);
}

TEST_F(GatewayUpload, EnforcesTheObjectSizeCap) {
  // Lowers the cap to 1024 bytes so that the boundary is cheap to reach. The limit is inclusive:
  // 1024 bytes are stored and 1025 are refused.
  startGateway(1024);
  const std::string exact = patternedBytes(1024, 4);
  const httpReply fits =
      send({.method = "PUT", .target = objectPath("p1", "o1"), .headers = {keyHeader()}, .body = exact});
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, storedReply(exact));

  // One byte over, and far over (the reply must still reach the client).
  for (size_t size : {size_t{1025}, size_t{4 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    const httpReply over = send(
        {.method = "PUT", .target = objectPath("p1", "o1"), .headers = {keyHeader()}, .body = patternedBytes(size, 5)});
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.header("content-type"), "application/json");
    // The message is fixed text: it names 8 GiB even though the cap in force here is 1024 bytes.
    EXPECT_EQ(over.body, errorBody("storage gateway object exceeds the 8 GiB limit"));
    // A refused upload must leave the 1024-byte object stored above untouched.
    EXPECT_TRUE(testsupport::readFile(objectFile("p1", "o1")) == exact);
    EXPECT_TRUE(uploadTempFiles("p1").empty());
  }
}

using GatewayConnections = gatewayTest;

TEST_F(GatewayConnections, KeepsConnectionsAliveAcrossRequests) {
  putObjectFile("p1", "o1", "abc");
  httpClient client(port());
  // The first request has to open a connection, which also shows that newConnections does count.
  // The calls below must then reuse it and report 0.
  EXPECT_EQ(client.send({.target = objectPath("p1", "o1"), .headers = {keyHeader()}}).newConnections, 1);
  // Error replies, uploads and bodiless replies all leave the connection usable.
  const httpCall calls[] = {
      {.target = objectPath("p1", "missing"), .headers = {keyHeader()}},
      {.method = "PUT", .target = objectPath("p1", "o2"), .headers = {keyHeader()}, .body = "xyz"},
      {.method = "DELETE", .target = objectPath("p1", "o2"), .headers = {keyHeader()}},
      {.target = "/elsewhere"},
      {.method = "HEAD", .target = objectPath("p1", "o1"), .headers = {keyHeader()}},
      {.target = objectPath("p1", "o1"), .headers = {keyHeader()}},
  };
  // The order matters: the PUT creates the o2 that the DELETE removes, and the last GET shows that
  // the connection survived the HEAD before it.
  for (const auto& call : calls) {
    EXPECT_EQ(client.send(call).newConnections, 0) << call.method << " " << call.target;
  }
}

TEST_F(GatewayConnections, ServesManyClientsAtOnce) {
  const std::string content = patternedBytes(64 * 1024, 6);
  putObjectFile("p1", "o1", content);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      // One client per thread, so the requests come over separate connections and not one shared
      // between threads.
      httpClient client(port());
      for (int j = 0; j < 10; ++j) {
        const httpReply reply = client.send({.target = objectPath("p1", "o1"), .headers = {keyHeader()}});
        if (reply.status == 200 && reply.body == content) ++good;
      }
    });
  }
  for (auto& client : clients) client.join();
  // 32 clients times 10 requests each; a single wrong status or body leaves the count short.
  EXPECT_EQ(good, 320);
}

// A blank address or key means the gateway is turned off, which counts as success. Nothing cancels
// the context, so a gateway that did start would keep runStorageGateway waiting and hang the test.
TEST(GatewayLifecycle, StaysOffWithoutListenAddressOrKey) {
  testsupport::TempDir dir;
  const auto ctx = base::Context::background();
  bool listened = false;
  const auto onListening = [&](uint16_t) { listened = true; };
  EXPECT_TRUE(runStorageGateway(ctx, {.listen = "127.0.0.1:0", .key = "  ", .nodeRoot = dir.path()}, onListening));
  EXPECT_TRUE(runStorageGateway(ctx, {.listen = " ", .key = "k", .nodeRoot = dir.path()}, onListening));
  EXPECT_FALSE(listened);
}

TEST(GatewayLifecycle, RefusesARootThatIsNotAnAbsoluteDirectoryBelowSlash) {
  const auto ctx = base::Context::background();
  // Some entries are the root directory in another spelling: " / " once trimmed, "//" and "/.."
  // once normalized.
  for (const char* root : {"/", " / ", "/..", "//", "relative/pools", "", "./pools"}) {
    auto status = runStorageGateway(ctx, {.listen = "127.0.0.1:0", .key = "k", .nodeRoot = root});
    ASSERT_FALSE(status) << root;
    EXPECT_EQ(status.error().message(), "storage gateway root must be an absolute non-root path") << root;
  }
}

TEST(GatewayLifecycle, ReportsAnAddressInUse) {
  testsupport::TempDir dir;
  // Port 0 lets the kernel choose a free port. This server must stay alive through the second
  // attempt, or the address would no longer be taken.
  auto first = gatewayServer::start({.listen = "127.0.0.1:0", .key = "k", .nodeRoot = dir.path()});
  ASSERT_TRUE(first) << first.error().message();
  const std::string taken = fmt::format("127.0.0.1:{}", (*first)->port());
  auto status = runStorageGateway(base::Context::background(), {.listen = taken, .key = "k", .nodeRoot = dir.path()});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "listen tcp " + taken + ": bind: address already in use");

  // A number without a colon is not read as a port; the bare-port form is ":18480".
  auto malformed = gatewayServer::start({.listen = "18480", .key = "k", .nodeRoot = dir.path()});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "listen tcp 18480: address 18480: missing port in address");
}

TEST(GatewayLifecycle, ListensOnEveryAddressForABarePort) {
  testsupport::TempDir dir;
  auto server = gatewayServer::start({.listen = ":0", .key = "k", .nodeRoot = dir.path()});
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(httpClient((*server)->port()).send({.target = "/"}).status, 404);
}

TEST(GatewayLifecycle, ShutsDownPromptlyWhenTheContextEnds) {
  testsupport::TempDir dir;
  runningGateway gateway({.listen = "127.0.0.1:0", .key = std::string(kGatewayKey), .nodeRoot = dir.path()});

  // An idle keep-alive connection must not hold the shutdown up.
  rawConnection idle(gateway.port);
  idle.send("GET / HTTP/1.1\r\nHost: gateway\r\n\r\n");
  // Waiting for the whole reply makes the connection idle, with no request in progress, before the
  // context is cancelled.
  ASSERT_TRUE(idle.readUntil("404 page not found\n"));

  gateway.ctx->cancel();
  ASSERT_EQ(gateway.done.wait_for(5s), std::future_status::ready);
  auto status = gateway.done.get();
  // Ending through the context is a normal stop, so the status is a success.
  EXPECT_TRUE(status) << status.error().message();
  idle.readToEnd();  // returns at once: the server closed its side
  EXPECT_TRUE(idle.received().ends_with("404 page not found\n"));
}

TEST(GatewayLifecycle, CutsOffStalledRequestsAfterTheGrace) {
  testsupport::TempDir dir;
  runningGateway gateway(
      {.listen = "127.0.0.1:0", .key = std::string(kGatewayKey), .nodeRoot = dir.path(), .shutdownGrace = 200ms});
  rawConnection stalled(gateway.port);
  // Only 7 of 1000 bytes are sent, so the upload cannot finish by itself. Shutdown waits out the
  // 200 ms grace, then forces the connection closed.
  stalled.send(rawPutHeader("/v1/storage/p1/object/o1", 1000) + "partial");
  const std::string objects = dir.path() + "/p1/objects";
  const auto tempFiles = [&] {
    size_t count = 0;
    // With an error code passed in, a directory that does not exist yet yields an empty range and
    // a count of 0 instead of an exception, so the polling below can start early.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(objects, ec)) {
      count += entry.path().filename().string().starts_with(".ondrel-storage-upload-");
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] { return tempFiles() == 1; }));

  gateway.ctx->cancel();
  ASSERT_EQ(gateway.done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(gateway.done.get());
  // Uploads run on detached threads that may outlast the shutdown, so the removal is polled for.
  EXPECT_TRUE(eventually([&] { return tempFiles() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(objects + "/o1.blob"));
}

}  // namespace
}  // namespace storage::testing
