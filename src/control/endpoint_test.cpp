/*
 * Runs Manager URLs through controlEndpoint and compares each resulting field, or the error text
 * when the URL is refused. The accepted cases cover both schemes, default and explicit ports, a
 * base path and an IPv6 address. The refused ones separate a wrong scheme, whose message is fixed,
 * from text that does not parse at all.
 */
#include "control/endpoint.h"

#include <gtest/gtest.h>

namespace control {
namespace {

TEST(ControlEndpoint, MapsTheManagerURLToTheWebsocketURL) {
  struct Case {
    std::string manager;
    websocketEndpoint want;
  };
  // The upper-case scheme has to match as well, and /base has to stay ahead of the connect path.
  // For IPv6 the brackets belong in the Host header and the URL but not in the host to dial.
  const Case cases[] = {
      {"http://manager.local:8080",
       {false, "manager.local", "8080", "manager.local:8080", "/api/v1/infrastructure/connect",
        "ws://manager.local:8080/api/v1/infrastructure/connect"}},
      {"https://manager.example",
       {true, "manager.example", "443", "manager.example", "/api/v1/infrastructure/connect",
        "wss://manager.example/api/v1/infrastructure/connect"}},
      {"HTTPS://manager.example/base",
       {true, "manager.example", "443", "manager.example", "/base/api/v1/infrastructure/connect",
        "wss://manager.example/base/api/v1/infrastructure/connect"}},
      {"https://[::1]:9443",
       {true, "::1", "9443", "[::1]:9443", "/api/v1/infrastructure/connect",
        "wss://[::1]:9443/api/v1/infrastructure/connect"}},
  };
  for (const Case& c : cases) {
    auto endpoint = controlEndpoint(c.manager);
    ASSERT_TRUE(endpoint) << c.manager << ": " << endpoint.error().message();
    EXPECT_EQ(endpoint->secure, c.want.secure) << c.manager;
    EXPECT_EQ(endpoint->host, c.want.host) << c.manager;
    EXPECT_EQ(endpoint->port, c.want.port) << c.manager;
    EXPECT_EQ(endpoint->hostHeader, c.want.hostHeader) << c.manager;
    EXPECT_EQ(endpoint->target, c.want.target) << c.manager;
    EXPECT_EQ(endpoint->url, c.want.url) << c.manager;
  }
}

TEST(ControlEndpoint, RefusesOtherSchemes) {
  // Without a scheme, manager.example still parses, as a relative reference, so it fails at the
  // scheme check with an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://manager.example", "unsupported Manager URL scheme \"ftp\""},
      {"ws://manager.example", "unsupported Manager URL scheme \"ws\""},
      {"manager.example", "unsupported Manager URL scheme \"\""},
  };
  for (const auto& [manager, error] : cases) {
    auto endpoint = controlEndpoint(manager);
    ASSERT_FALSE(endpoint) << manager;
    EXPECT_EQ(endpoint.error().message(), error);
  }
}

TEST(ControlEndpoint, UnparsableURLIsAnError) {
  auto endpoint = controlEndpoint("https://manager example");
  ASSERT_FALSE(endpoint);
  // rfind from position 0 tests for a prefix; the rest of the message comes from the URL library.
  EXPECT_EQ(endpoint.error().message().rfind("parse Manager URL", 0), 0u) << endpoint.error().message();
}

}  // namespace
}  // namespace control
