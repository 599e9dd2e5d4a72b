#include "transport/proxy.h"

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <exception>

#include "base/crypto.h"
#include "base/netip.h"
#include "base/strings.h"

namespace transport {
namespace {

std::optional<std::string> processVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The first of the names whose value is not blank.
template <typename Setting>
std::optional<Setting> firstSet(const ProxySettings::Lookup& lookup, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = lookup(name);
    if (value && !base::isBlank(*value)) return Setting{name, std::string(base::trimSpace(*value))};
  }
  return std::nullopt;
}

bool isHttpScheme(std::string_view scheme) { return scheme == "http" || scheme == "ws"; }

// Proxy schemes people set by mistake, safe to name in an error. Anything
// else may be a user name read as a scheme ("user:pass://word@proxy").
bool isKnownProxyScheme(std::string_view scheme) {
  for (std::string_view known : {"https", "socks", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known) return true;
  }
  return false;
}

bool isValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string ProxyServer::address() const { return base::netip::joinHostPort(host, port); }

std::string ProxyServer::authorization() const {
  if (username.empty() && password.empty()) return {};
  return "Basic " + base::crypto::base64Encode(username + ":" + password);
}

base::Result<ProxyServer> parseProxyURL(std::string_view text) {
  std::string url(base::trimSpace(text));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  try {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return base::failf("proxy URL does not parse: {}", parsed.error().message());
    std::string scheme = base::toLowerASCII(parsed->scheme());
    if (scheme != "http") {
      if (!isKnownProxyScheme(scheme)) return base::failf("proxy URL scheme is not supported (only http)");
      return base::failf("proxy scheme {} is not supported (only http)", base::quote(scheme));
    }
    ProxyServer proxy;
    proxy.host = parsed->host_address();  // decoded, IPv6 without brackets
    if (proxy.host.empty()) return base::failf("proxy URL has no host");
    proxy.port = parsed->has_port() ? std::string(parsed->port()) : "80";
    if (!isValidPort(proxy.port)) return base::failf("proxy URL has an invalid port");
    if (parsed->has_userinfo()) {
      proxy.username = parsed->user();
      proxy.password = parsed->password();
    }
    return proxy;
  } catch (const std::exception& e) {
    return base::failf("proxy URL does not parse: {}", e.what());
  }
}

ProxySettings ProxySettings::fromEnvironment() { return fromLookup(processVariable); }

ProxySettings ProxySettings::fromLookup(const Lookup& lookup) {
  ProxySettings settings;
  settings.httpsProxy_ = firstSet<setting>(lookup, {"HTTPS_PROXY", "https_proxy"});
  settings.httpProxy_ = firstSet<setting>(lookup, {"HTTP_PROXY", "http_proxy"});
  if (auto noProxy = firstSet<setting>(lookup, {"NO_PROXY", "no_proxy"})) {
    settings.noProxy_ = NoProxy::parse(noProxy->value);
  }
  return settings;
}

base::Result<std::optional<ProxyServer>> ProxySettings::proxyFor(std::string_view scheme, std::string_view host,
                                                                 std::string_view port) const {
  const auto& chosen = isHttpScheme(scheme) ? httpProxy_ : httpsProxy_;
  if (!chosen || isLoopbackHost(host) || noProxy_.matches(host, port)) return std::nullopt;
  auto proxy = parseProxyURL(chosen->value);
  if (!proxy) return base::fail(base::Error::wrap(fmt::format("invalid {} setting", chosen->variable), proxy.error()));
  return std::optional<ProxyServer>(std::move(*proxy));
}

bool isLoopbackHost(std::string_view host) {
  std::string name = base::toLowerASCII(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name == "localhost") return true;
  auto addr = base::netip::Addr::parse(name);
  return addr && addr->isLoopback();
}

}  // namespace transport
