#include "transport/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace transport {
namespace {

ProxySettings settingsOf(std::map<std::string, std::string> variables) {
  return ProxySettings::fromLookup([variables](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  });
}

TEST(NoProxyTest, MatchesHostsAsThePlatformDoes) {
  struct Case {
    std::string list;
    std::string host;
    std::string port;
    bool direct;
  };
  const Case cases[] = {
      {"", "manager.example", "443", false},
      {"*", "manager.example", "443", true},
      {" * ", "10.1.2.3", "80", true},
      // A name matches itself and its subdomains, with or without a leading dot.
      {"example.com", "example.com", "443", true},
      {"example.com", "manager.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "manager.example.com", "443", true},
      {".example.com", "example.com", "443", false},
      {"*.example.com", "a.b.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"EXAMPLE.com", "Manager.Example.COM", "443", true},
      // Lists: commas, blanks and empty entries.
      {"other.net, ,example.com", "manager.example.com", "443", true},
      {"other.net,example.org", "manager.example.com", "443", false},
      // Ports must match when given.
      {"example.com:8443", "manager.example.com", "8443", true},
      {"example.com:8443", "manager.example.com", "443", false},
      // Addresses and prefixes.
      {"10.0.0.5", "10.0.0.5", "443", true},
      {"10.0.0.5", "10.0.0.50", "443", false},
      {"10.0.0.5:443", "10.0.0.5", "8443", false},
      {"10.0.0.0/8", "10.200.1.1", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.7/24", "192.168.1.200", "80", true},
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      {"::5", "::5", "443", true},
      {"[::5]:443", "::5", "443", true},
      {"[::5]:443", "::5", "80", false},
      // A name entry never matches an address, nor a prefix a name.
      {"0.5", "10.0.0.5", "443", false},
      {"10.0.0.0/8", "manager.example", "443", false},
      {"bogus/prefix", "manager.example", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxy::parse(c.list).matches(c.host, c.port), c.direct)
        << "NO_PROXY=" << c.list << " host " << c.host << ":" << c.port;
  }
}

TEST(ProxySettingsTest, ChoosesProxyBySchemeAndNeverForLoopback) {
  auto settings = settingsOf({{"HTTPS_PROXY", "http://secure-proxy:3128"},
                              {"http_proxy", "plain-proxy:8080"},
                              {"NO_PROXY", "internal.example"}});
  struct Case {
    std::string scheme;
    std::string host;
    std::string proxy;  // empty: direct
  };
  const Case cases[] = {
      {"https", "manager.example", "secure-proxy:3128"},
      {"wss", "manager.example", "secure-proxy:3128"},
      {"http", "manager.example", "plain-proxy:8080"},
      {"ws", "manager.example", "plain-proxy:8080"},
      {"https", "db.internal.example", ""},
      {"https", "localhost", ""},
      {"https", "LOCALHOST", ""},
      {"https", "127.0.0.1", ""},
      {"https", "127.8.9.10", ""},
      {"https", "::1", ""},
      {"https", "::ffff:127.0.0.1", ""},
      {"https", "10.0.0.1", "secure-proxy:3128"},
  };
  for (const auto& c : cases) {
    auto proxy = settings.proxyFor(c.scheme, c.host, "443");
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
    EXPECT_EQ(*proxy ? (*proxy)->address() : "", c.proxy) << c.scheme << "://" << c.host;
  }
}

TEST(ProxySettingsTest, UpperCaseWinsAndBlankMeansUnset) {
  auto proxy = settingsOf({{"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:2"}}).proxyFor("https", "m", "443");
  ASSERT_TRUE(proxy.has_value() && proxy->has_value());
  EXPECT_EQ((*proxy)->address(), "upper:1");

  proxy = settingsOf({{"HTTPS_PROXY", "  "}, {"https_proxy", "lower:2"}}).proxyFor("https", "m", "443");
  ASSERT_TRUE(proxy.has_value() && proxy->has_value());
  EXPECT_EQ((*proxy)->address(), "lower:2");

  proxy = settingsOf({{"HTTP_PROXY", "plain:3"}}).proxyFor("https", "m", "443");
  ASSERT_TRUE(proxy.has_value());
  EXPECT_FALSE(proxy->has_value()) << "an http proxy is not used for https";

  proxy = settingsOf({{"HTTPS_PROXY", "p:1"}, {"no_proxy", "m"}}).proxyFor("https", "m", "443");
  ASSERT_TRUE(proxy.has_value());
  EXPECT_FALSE(proxy->has_value());
}

TEST(ProxyURLTest, ParsesAddressAndDecodedCredentials) {
  struct Case {
    std::string text;
    std::string address;
    std::string username;
    std::string password;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", "proxy.example:3128", "", ""},
      {"proxy.example:3128", "proxy.example:3128", "", ""},
      {"http://proxy.example", "proxy.example:80", "", ""},
      {"http://[fd00::1]:3128/", "[fd00::1]:3128", "", ""},
      {"http://agent:s%40cret@10.0.0.2:3128", "10.0.0.2:3128", "agent", "s@cret"},
      {"HTTP://only-user@proxy:1", "proxy:1", "only-user", ""},
  };
  for (const auto& c : cases) {
    auto proxy = parseProxyURL(c.text);
    ASSERT_TRUE(proxy.has_value()) << c.text << ": " << proxy.error().message();
    EXPECT_EQ(proxy->address(), c.address) << c.text;
    EXPECT_EQ(proxy->username, c.username) << c.text;
    EXPECT_EQ(proxy->password, c.password) << c.text;
  }
  EXPECT_EQ(parseProxyURL("http://agent:s%40cret@p:1")->authorization(), "Basic YWdlbnQ6c0BjcmV0");
  EXPECT_EQ(parseProxyURL("http://p:1")->authorization(), "");
}

TEST(ProxyURLTest, ErrorsNameTheVariableButNeverTheCredentials) {
  for (std::string text : {"socks5://agent:topsecret@proxy:1080", "https://agent:topsecret@proxy:443",
                           "http://agent:topsecret@:3128", "http://agent:topsecret@proxy:port",
                           // A user name before "://" reads as a scheme.
                           "topsecret:pass://word@proxy:3128", "topsecret://@proxy:3128"}) {
    auto proxy = settingsOf({{"https_proxy", text}}).proxyFor("https", "manager.example", "443");
    ASSERT_FALSE(proxy.has_value()) << text << " gave " << (proxy && *proxy ? (*proxy)->address() : "");
    EXPECT_TRUE(proxy.error().message().starts_with("invalid https_proxy setting: ")) << proxy.error().message();
    EXPECT_EQ(proxy.error().message().find("topsecret"), std::string::npos) << proxy.error().message();
  }
}

}  // namespace
}  // namespace transport
