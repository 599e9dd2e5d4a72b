// What a followed redirect keeps of the original request.
#include "transport/internal/redirect.h"

#include <gtest/gtest.h>

namespace transport::internal {
namespace {

TEST(RedirectedRequest, CredentialsFollowOnlyToSameHostOrSubdomain) {
  Request original{"GET",
                   "https://manager.example/api",
                   {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Server-ID", "s"}},
                   ""};
  struct Case {
    std::string location;
    bool keepsCredentials;
  };
  const Case cases[] = {
      {"/other", true},
      {"https://manager.example:8443/other", true},
      {"https://cdn.manager.example/object", true},
      {"https://evilmanager.example/", false},
      {"https://manager.example.evil/", false},
      {"https://10.0.0.5/object", false},
  };
  for (const auto& c : cases) {
    auto next = redirectedRequest(original, original, 302, c.location);
    ASSERT_TRUE(next.has_value()) << c.location << ": " << next.error().message();
    EXPECT_EQ(headerValue(next->headers, "X-Server-ID"), "s") << c.location;
    EXPECT_EQ(!headerValue(next->headers, "Authorization").empty(), c.keepsCredentials) << c.location;
    EXPECT_EQ(!headerValue(next->headers, "Cookie").empty(), c.keepsCredentials) << c.location;
  }
}

TEST(RedirectedRequest, BodyAndItsHeadersGoOnlyWith307And308) {
  Request post{"POST", "https://manager.example/a/b", {{"Content-Type", "application/json"}}, "{}"};
  struct Case {
    int status;
    std::string method;
    std::string body;
  };
  const Case cases[] = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{}"}, {308, "POST", "{}"}};
  for (const auto& c : cases) {
    auto next = redirectedRequest(post, post, c.status, "c?x=1#fragment");
    ASSERT_TRUE(next.has_value()) << c.status;
    EXPECT_EQ(next->url, "https://manager.example/a/c?x=1") << c.status;
    EXPECT_EQ(next->method, c.method) << c.status;
    EXPECT_EQ(next->body, c.body) << c.status;
    EXPECT_EQ(headerValue(next->headers, "Content-Type").empty(), c.body.empty()) << c.status;
  }
  Request head{"HEAD", "https://manager.example/a", {}, ""};
  EXPECT_EQ(redirectedRequest(head, head, 303, "/b")->method, "HEAD");
}

TEST(RedirectedRequest, MalformedLocationIsAnError) {
  Request get{"GET", "https://manager.example/a", {}, ""};
  auto next = redirectedRequest(get, get, 302, "http://[not an address/");
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().message().starts_with("failed to parse Location header ")) << next.error().message();
}

}  // namespace
}  // namespace transport::internal
