// Proxies for Manager connections, from the environment variables every
// tool on the platform reads: HTTPS_PROXY for https (and wss) URLs,
// HTTP_PROXY for http (and ws), NO_PROXY for hosts reached directly; the
// upper-case name wins, the lower-case one is the fallback. localhost and
// loopback addresses are never proxied.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transport/no_proxy.h"

namespace transport {

// An HTTP proxy. Its credentials go into Proxy-Authorization only: never
// into an error text or a log line.
struct ProxyServer {
  std::string host;  // without brackets
  std::string port;
  std::string username;  // decoded
  std::string password;  // decoded

  // "host:port", brackets around an IPv6 address; safe to print.
  std::string address() const;
  // "Basic ..." for the credentials; empty without any.
  std::string authorization() const;
};

// Parses "http://user:pass@host:port" or "host:port" (http assumed). Only
// plain HTTP proxies are supported. Errors never quote the text.
base::Result<ProxyServer> parseProxyURL(std::string_view text);

class ProxySettings {
 public:
  // The value of a variable, or none when it is unset.
  using Lookup = std::function<std::optional<std::string>(const char* name)>;

  ProxySettings() = default;
  static ProxySettings fromEnvironment();
  static ProxySettings fromLookup(const Lookup& lookup);

  // The proxy for a URL with this scheme ("https", "http", "wss", "ws"),
  // host (without brackets) and port; none means a direct connection. A
  // malformed proxy setting is an error naming the variable.
  base::Result<std::optional<ProxyServer>> proxyFor(std::string_view scheme, std::string_view host,
                                                    std::string_view port) const;

 private:
  struct setting {
    std::string variable;  // the name it came from, for errors
    std::string value;
  };
  std::optional<setting> httpsProxy_;
  std::optional<setting> httpProxy_;
  NoProxy noProxy_;
};

// localhost and loopback addresses: never proxied.
bool isLoopbackHost(std::string_view host);

}  // namespace transport
