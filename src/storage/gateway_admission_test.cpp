// Requests with a body against a real gateway: refusals are answered before
// any of the body is read, and uploads never hold more threads than allowed.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/internal/server_tuning.h"
#include "storage/testing/gateway_fixture.h"

namespace storage::testing {
namespace {

using namespace std::chrono_literals;
using internal::scopedServerTuning;

// Linux lists one numeric entry per thread here; "." and ".." are skipped by their leading dot.
// The gateway runs inside the test process, so its threads are counted as well.
size_t threadsOfThisProcess() {
  size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

// Builds the header alone; callers append whatever part of the body they want to send. `framing`
// brings its own line ends, `credentials` does not. With no credentials the extra CRLF must be
// left out, since a blank line there would end the header before the framing lines.
std::string bodyHeader(std::string_view method, std::string_view target, std::string_view credentials,
                       std::string_view framing) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: gateway\r\n{}{}{}\r\n", method, target, credentials,
                     credentials.empty() ? "" : "\r\n", framing);
}

using GatewayAdmission = gatewayTest;

TEST_F(GatewayAdmission, RefusesBodiedRequestsAtOnceWithoutWaitingForTheBody) {
  struct refusalCase {
    std::string name;
    std::string method;
    std::string target;
    std::string credentials;
    std::string framing;  // header lines announcing a body that never comes
    int status;
  };
  const std::string object = objectPath("p1", "o1");
  const std::string sized = "Content-Length: 10\r\n";
  // The cases also fix the order of the checks. POST with the key is 405 but with a token 401, so
  // authorization comes before the method. A token minted for PUT on this very object is still
  // 401, since only the key allows writes.
  const refusalCase cases[] = {
      {"noCredentials", "PUT", object, "", sized, 401},
      {"wrongKey", "PUT", object, keyHeader("wrong"), sized, 401},
      {"tokenOnly", "PUT", object, tokenHeader(tokenFor("PUT", "p1", "o1")), sized, 401},
      {"waitsForContinue", "PUT", object, "", sized + "Expect: 100-continue\r\n", 401},
      {"chunked", "PUT", object, "", "Transfer-Encoding: chunked\r\n", 401},
      {"badPathWithKey", "PUT", "/v1/storage/p1/objects/o1", keyHeader(), sized, 400},
      {"outsidePrefix", "PUT", "/elsewhere", keyHeader(), sized, 404},
      {"postWithKey", "POST", object, keyHeader(), sized, 405},
      {"postWithToken", "POST", object, tokenHeader(tokenFor("GET", "p1", "o1")), sized, 401},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    rawConnection connection(port());
    connection.send(bodyHeader(c.method, c.target, c.credentials, c.framing));
    const auto reply = connection.readReply();
    // No body byte is ever sent, so a gateway that read the body first would leave this without a
    // reply.
    ASSERT_TRUE(reply) << "no answer while the body is missing";
    EXPECT_EQ(reply->status, c.status);
    // An interim 100 would invite the client to send a body that is about to be refused.
    EXPECT_FALSE(reply->head.starts_with("HTTP/1.1 100")) << reply->head;
    // The announced body may still arrive and would be taken for the next request, so the
    // connection can't be used again.
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(connection.readUntilClosed());
  }
  // A refused upload must not even have begun: neither a temporary file nor the object may be
  // there.
  EXPECT_TRUE(uploadTempFiles("p1").empty());
  EXPECT_FALSE(std::filesystem::exists(objectFile("p1", "o1")));
}

// The read is answered in full although its ten announced bytes never come. They make the start of
// a next request unknowable, so the connection ends after the reply.
TEST_F(GatewayAdmission, ABodyOnAReadIsLeftUnreadAndTheConnectionCloses) {
  putObjectFile("p1", "o1", "object bytes");
  rawConnection connection(port());
  connection.send(bodyHeader("GET", objectPath("p1", "o1"), keyHeader(), "Content-Length: 10\r\n"));
  const auto reply = connection.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "object bytes");
  EXPECT_TRUE(connection.readUntilClosed());
}

TEST_F(GatewayAdmission, UploadsBeyondTheThreadLimitWaitTheirTurn) {
  constexpr unsigned kUploadThreads = 2;
  constexpr int kUploads = 8;
  // Set before startGateway so that the gateway under test starts with the limit in force.
  scopedServerTuning tuning({.uploadThreads = kUploadThreads});
  startGateway();
  // Counted once the gateway is up, so its accepting and loop threads belong to the baseline and
  // only upload threads can add to it.
  const size_t threadsBefore = threadsOfThisProcess();

  // Every upload stalls halfway through its body.
  std::vector<std::unique_ptr<rawConnection>> uploads;
  std::vector<std::string> contents;
  for (int i = 0; i < kUploads; ++i) {
    // The index seeds the bytes, so two uploads that got mixed up would show in the final
    // comparison.
    contents.push_back(patternedBytes(1000, static_cast<unsigned>(i)));
    uploads.push_back(std::make_unique<rawConnection>(port()));
    uploads.back()->send(bodyHeader("PUT", objectPath("p1", "o" + std::to_string(i)), keyHeader(),
                                    "Content-Length: 1000\r\n") +
                         contents.back().substr(0, 500));
  }
  // A temporary file marks an upload that has been given a thread: two of the eight run, six wait.
  ASSERT_TRUE(eventually([&] { return uploadTempFiles("p1").size() == kUploadThreads; }));
  // Reaching two doesn't show that the count stops there; the pause gives a third upload time to
  // appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(uploadTempFiles("p1").size(), kUploadThreads);
  EXPECT_LE(threadsOfThisProcess(), threadsBefore + kUploadThreads);

  // Reads go on meanwhile.
  putObjectFile("p2", "read", "still served");
  EXPECT_EQ(send({.target = objectPath("p2", "read"), .headers = {keyHeader()}}).body, "still served");

  // All second halves go out at once. The running uploads can then finish and free their threads
  // for the waiting ones, whichever order they are taken in.
  for (int i = 0; i < kUploads; ++i) uploads[i]->send(std::string_view(contents[i]).substr(500));
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    const auto reply = uploads[i]->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print both contents.
    EXPECT_TRUE(testsupport::readFile(objectFile("p1", "o" + std::to_string(i))) == contents[i]);
  }
  EXPECT_TRUE(uploadTempFiles("p1").empty());
}

// With one thread and three uploads, one can run while the others wait. None can complete, as each
// sends 7 of its 1000 bytes.
TEST(GatewayAdmissionShutdown, WaitingUploadsEndWithTheServer) {
  testsupport::TempDir dir;
  scopedServerTuning tuning({.uploadThreads = 1});
  runningGateway gateway(
      {.listen = "127.0.0.1:0", .key = std::string(kGatewayKey), .nodeRoot = dir.path(), .shutdownGrace = 200ms});
  std::vector<std::unique_ptr<rawConnection>> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(std::make_unique<rawConnection>(gateway.port));
    uploads.back()->send(bodyHeader("PUT", objectPath("p1", "o" + std::to_string(i)), keyHeader(),
                                    "Content-Length: 1000\r\n") +
                         "partial");
  }
  // Gives the gateway time to take the uploads in before it is told to stop.
  std::this_thread::sleep_for(100ms);
  gateway.ctx->cancel();
  // The grace is 200 ms, so a shutdown that hung on a waiting upload would run into the five
  // seconds.
  ASSERT_EQ(gateway.done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(gateway.done.get());
  for (auto& upload : uploads) {
    // Reads whatever the connection brought until its end. Only a success reply is ruled out; an
    // upload that was cut off may get no reply.
    upload->readToEnd();
    EXPECT_EQ(upload->received().find("200 OK"), std::string::npos) << upload->received();
  }
}

}  // namespace
}  // namespace storage::testing
