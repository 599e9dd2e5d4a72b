/*
 * Pins down the transport rule with literal URLs and hosts; nothing is resolved or downloaded. The
 * first test covers whole URLs, the second the two host tests and where they disagree, the third
 * redirects, for which the target decides.
 */
#include "selfupdate/source_policy.h"

#include <gtest/gtest.h>

namespace selfupdate {
namespace {

TEST(SourcePolicy, HttpsAnywherePlainHttpOnlyToThisHostOrThePrivateNetwork) {
  struct Case {
    std::string url;
    bool trusted;
  };
  const Case cases[] = {
      {"https://artifacts.example.com/agent", true},
      {"HTTPS://8.8.8.8/agent", true},
      {"http://10.0.0.5/agent", true},
      {"http://172.31.0.1:8080/agent", true},
      {"http://192.168.1.2/agent", true},
      {"http://127.0.0.1:9000/agent", true},
      {"http://127.3.4.5/agent", true},
      {"http://localhost/agent", true},
      {"http://LOCALHOST:80/agent", true},
      {"http://[::1]/agent", true},
      {"http://[fe80::1]/agent", true},
      {"http://[fd00::7]/agent", true},
      {"http://169.254.10.10/agent", true},
      {"http://8.8.8.8/agent", false},
      {"http://172.32.0.1/agent", false},
      {"http://[2001:db8::1]/agent", false},
      {"http://artifacts.internal/agent", false},
      {"http://local%68ost/agent", false},
      {"http:///agent", false},
      {"ftp://10.0.0.5/agent", false},
      {"file:///usr/bin/agent", false},
      {"//10.0.0.5/agent", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usesTrustedTransport(c.url), c.trusted) << c.url;
  }
}

TEST(SourcePolicy, LoopbackHostIsByNameAndPrivateHostOnlyByAddress) {
  for (std::string_view host : {"localhost", " LocalHost ", "127.0.0.1", "::1", "127.9.9.9", "127.example"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  // The long form of ::1 fails here because hosts are compared as text; isPrivateIPHost below
  // parses it and accepts it.
  for (std::string_view host : {"localhost.example", "128.0.0.1", "0:0:0:0:0:0:0:1", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
  for (std::string_view host : {"10.1.2.3", " 192.168.0.1 ", "0:0:0:0:0:0:0:1", "fe80::1%eth0", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(isPrivateIPHost(host)) << host;
  }
  for (std::string_view host : {"localhost", "8.8.8.8", "2001:db8::1", "010.0.0.1", "10.0.0.1:80", ""}) {
    EXPECT_FALSE(isPrivateIPHost(host)) << host;
  }
}

TEST(SourcePolicy, RedirectMayNotLeaveTrustedTransport) {
  EXPECT_TRUE(checkDownloadRedirect("https://a.example/x", "https://cdn.example/x").has_value());
  // Going from HTTPS down to HTTP is accepted as long as the target is private.
  EXPECT_TRUE(checkDownloadRedirect("https://a.example/x", "http://10.0.0.9/x").has_value());
  auto refused = checkDownloadRedirect("https://a.example/x", "http://cdn.example/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "control update redirect left trusted transport");
}

}  // namespace
}  // namespace selfupdate
