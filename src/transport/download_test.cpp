#include "transport/download.h"

#include <gtest/gtest.h>

#include "support/https_server.h"

namespace transport {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpsServer;

constexpr uint64_t kLimit = 300 * 1024;

TEST(DownloadTest, StreamsUpToTheLimitAndRefusesBeforeWritingAnything) {
  HttpsServer server({}, [](const HttpRequest& request) {
    if (request.target == "/missing") return HttpReply{404, {}, "not here"};
    if (request.header("Authorization") != "Bearer t") return HttpReply{401, {}, ""};
    return HttpReply{200, {}, std::string(std::stoul(request.target.substr(1)), 'o')};
  });
  auto transport = NewHTTPTransport("", "", {});
  ASSERT_TRUE(transport.has_value());
  HttpClient client(*transport, ClientOptions{std::chrono::seconds(20), {}});

  struct Case {
    std::string target;
    uint64_t written;   // bytes that reached the destination
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"/0", 0, ""},
      {"/" + std::to_string(kLimit), kLimit, ""},
      {"/" + std::to_string(kLimit + 1), 0, "object exceeds the limit"},
      {"/missing", 0, "download returned 404"},
  };
  for (const auto& c : cases) {
    Download download;
    download.request = Request{"GET", server.url(c.target), {{"Authorization", "Bearer t"}}, {}};
    download.maxBytes = kLimit;
    download.tooLarge = base::Error("object exceeds the limit", base::ErrorKind::TooLarge);
    uint64_t seen = 0;
    download.onChunk = [&](std::string_view chunk) { seen += chunk.size(); };
    uint64_t written = 0;
    auto result = DownloadTo(base::Context::background(), client, download, [&](std::string_view chunk) {
      written += chunk.size();
      return base::Status();
    });
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.target << ": " << result.error().message();
      EXPECT_EQ(*result, c.written) << c.target;
    } else {
      ASSERT_FALSE(result.has_value()) << c.target;
      EXPECT_EQ(result.error().message(), c.error) << c.target;
    }
    // A body over the limit is cut where the limit lies, never past it.
    EXPECT_LE(written, kLimit) << c.target;
    if (c.error.empty()) {
      EXPECT_EQ(written, c.written) << c.target;
    }
    EXPECT_EQ(seen, written) << c.target;
  }

  Download download;
  download.request.url = server.url("/10");
  download.request.headers = {{"Authorization", "Bearer t"}};
  auto full = DownloadTo(base::Context::background(), client, download,
                         [](std::string_view) { return base::failf("write object: no space left on device"); });
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "write object: no space left on device");
}

}  // namespace
}  // namespace transport
