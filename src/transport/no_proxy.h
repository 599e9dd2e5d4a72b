// The NO_PROXY list: which hosts are reached directly even when a proxy is
// set. Entries are separated by commas: "*" (every host), a host name that
// matches itself and its subdomains ("example.com"), a leading dot or "*."
// for subdomains only (".example.com"), an IP address, a CIDR prefix
// ("10.0.0.0/8"); names and addresses may carry a port ("example.com:8443",
// "[::1]:443"), which then must match too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace transport {

class NoProxy {
 public:
  NoProxy() = default;
  // Entries that parse as nothing useful are skipped.
  static NoProxy parse(std::string_view list);

  // `host` without brackets, `port` the URL's explicit or default port.
  bool matches(std::string_view host, std::string_view port) const;

 private:
  struct domainEntry {
    std::string suffix;  // always begins with "."
    bool matchesItself;  // "example.com" also matches "example.com"
    std::string port;    // empty: any
  };
  struct addressEntry {
    base::netip::Addr addr;
    std::string port;
  };

  bool all_ = false;
  std::vector<domainEntry> domains_;
  std::vector<addressEntry> addresses_;
  std::vector<base::netip::Prefix> prefixes_;
};

}  // namespace transport
