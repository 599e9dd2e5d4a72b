/*
 * Checks the command line parser through its public entry point and the listen address parser next
 * to it. The settings tests cover defaults, flag forms, secret files and the exit status of each
 * failure. The address test runs a table of accepted and refused texts. Secret files live in a
 * temporary directory, so the tests need no fixed paths apart from some that must not exist.
 */
#include "dev-manager/serve_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dev-manager/listen_address.h"
#include "support/testsupport.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Taking a vector lets the tests pass braced lists, and it keeps the strings alive while the
// parser reads them through its span.
serveCommandLine parse(std::vector<std::string> args) { return parseServeCommandLine(args); }

TEST(ServeSettings, Defaults) {
  auto parsed = parse({});
  ASSERT_TRUE(parsed.ok) << parsed.message;
  EXPECT_EQ(parsed.settings.listen, "127.0.0.1:18443");
  EXPECT_EQ(parsed.settings.adminListen, "127.0.0.1:18444");
  EXPECT_EQ(parsed.settings.dataDir, "./dev-manager-data");
  EXPECT_EQ(parsed.settings.certificateLifetime, 24h);
  EXPECT_EQ(parsed.settings.controlIdleLimit, 60s);
  EXPECT_FALSE(parsed.settings.requireMtls);
  EXPECT_TRUE(parsed.settings.pools.empty());
}

TEST(ServeSettings, PoolsAndGatewayKeyFile) {
  testsupport::TempDir dir;
  // The spaces and the newline around the content show that a secret is trimmed at both ends.
  testsupport::writeFile(dir.file("key"), "  from-file\n", 0600);
  testsupport::writeFile(dir.file("token"), "s3cret\n", 0600);
  // Mixes "--pool p1" with "--pool=p2, p3", a single argument whose space after the comma must not
  // end up in the pool id.
  auto parsed = parse({"--pool", "p1", "--pool=p2, p3", "--require-mtls", "--certificate-lifetime", "5h",
                       "--storage-gateway-endpoint", "http://127.0.0.1:18480", "--storage-gateway-key-file",
                       dir.file("key"), "--token-file", dir.file("token"), "--control-idle-limit", "2s"});
  ASSERT_TRUE(parsed.ok) << parsed.message;
  EXPECT_THAT(parsed.settings.pools, ElementsAre("p1", "p2", "p3"));
  EXPECT_TRUE(parsed.settings.requireMtls);
  EXPECT_EQ(parsed.settings.certificateLifetime, 5h);
  EXPECT_EQ(parsed.settings.gatewayKey, "from-file");
  EXPECT_EQ(parsed.settings.token, "s3cret");
  EXPECT_EQ(parsed.settings.controlIdleLimit, 2s);

  // The key file does not exist, so this passes only if a key given directly keeps the file from
  // being read.
  auto flagWins = parse({"--storage-gateway-key", "k", "--storage-gateway-key-file", dir.file("missing")});
  ASSERT_TRUE(flagWins.ok) << flagWins.message;
  EXPECT_EQ(flagWins.settings.gatewayKey, "k");
}

TEST(ServeSettings, UsageErrors) {
  struct testCase {
    std::vector<std::string> args;
    std::string message;
  };
  // Each row must fail with status 2. The rows cover the three places an error can come from: the
  // flag parser, the check for leftover arguments, and the resolving of durations and secret
  // files.
  for (const auto& c : std::vector<testCase>{
           {{"--nope"}, "flag provided but not defined"},
           {{"--certificate-lifetime", "0s"}, "must be positive"},
           {{"--control-idle-limit", "0s"}, "--control-idle-limit must be positive"},
           {{"extra"}, "unexpected argument extra"},
           {{"--storage-gateway-key-file", "/nonexistent/key"}, "read storage gateway key"},
           {{"--token-file", "/nonexistent/token"}, "read enrollment token"},
       }) {
    auto parsed = parse(c.args);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.exitStatus, 2);
    EXPECT_THAT(parsed.message, HasSubstr(c.message));
  }
  // Help is not ok either, but its status is 0, which sets it apart from a usage error.
  auto help = parse({"-h"});
  EXPECT_FALSE(help.ok);
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_THAT(help.message, HasSubstr("-require-mtls"));
}

TEST(ListenAddress, ParsesAndFormats) {
  struct testCase {
    std::string text;
    std::string url;  // empty: refused
  };
  for (const auto& c : std::vector<testCase>{
           {"127.0.0.1:18443", "https://127.0.0.1:18443"},
           {"localhost:0", "https://127.0.0.1:0"},
           {"[::1]:8443", "https://[::1]:8443"},
           {":9000", "https://127.0.0.1:9000"},
           {"127.0.0.1", ""},
           {"127.0.0.1:http", ""},
           {"127.0.0.1:70000", ""},
           {"example.com:80", ""},
       }) {
    auto parsed = parseListenAddress(c.text);
    // A refused address has no value to format, so the row ends here.
    if (c.url.empty()) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(listenURL("https", parsed->addr, parsed->port), c.url);
  }
}

}  // namespace
}  // namespace devmanager
