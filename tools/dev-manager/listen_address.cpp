/*
 * Turns listen address text into an IP address and port, and an address and port back into a URL
 * that a client can dial. An empty host and "localhost" are mapped here; other hosts must get
 * through Addr::parse.
 */
#include "dev-manager/listen_address.h"

#include <charconv>

namespace devmanager {

base::Result<listenAddress> parseListenAddress(std::string_view text) {
  auto parts = base::netip::splitHostPort(text);
  if (!parts) return base::fail(base::Error::wrap("listen address " + base::quote(text), parts.error()));
  listenAddress address;
  if (parts->host.empty()) {
    address.addr = base::netip::Addr::from4({0, 0, 0, 0});
  } else if (parts->host == "localhost") {
    address.addr = base::netip::Addr::from4({127, 0, 0, 1});
  } else {
    auto addr = base::netip::Addr::parse(parts->host);
    if (!addr) return base::fail(base::Error::wrap("listen address " + base::quote(text), addr.error()));
    address.addr = *addr;
  }
  const std::string& port = parts->port;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  // from_chars fills a uint16_t, so "70000" is out of range, and it stops at the first non-digit,
  // so "80x" leaves end short of the text. Both are refused; "0" passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return base::failf("listen address {}: invalid port {}", base::quote(text), base::quote(port));
  }
  return address;
}

std::string listenURL(std::string_view scheme, const base::netip::Addr& addr, uint16_t port) {
  base::netip::Addr shown = addr;
  if (addr.isUnspecified()) {
    shown = addr.is4() ? base::netip::Addr::from4({127, 0, 0, 1})
                       : base::netip::Addr::parse("::1").value_or(base::netip::Addr::from4({127, 0, 0, 1}));
  }
  return std::string(scheme) + "://" + base::netip::joinHostPort(shown.toString(), std::to_string(port));
}

}  // namespace devmanager
