#include "transport/no_proxy.h"

#include "base/strings.h"

namespace transport {
namespace {

struct hostAndPort {
  std::string host;
  std::string port;
};

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool isPortNumber(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "name", "name:port", "1.2.3.4:port", "[::1]:port", and bare "::1".
hostAndPort splitEntry(std::string_view entry) {
  auto split = base::netip::splitHostPort(entry);
  if (split && isPortNumber(split->port)) return {split->host, split->port};
  return {std::string(withoutBrackets(entry)), {}};
}

bool portMatches(const std::string& wanted, std::string_view port) { return wanted.empty() || wanted == port; }

}  // namespace

NoProxy NoProxy::parse(std::string_view list) {
  NoProxy result;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = base::toLowerASCII(base::trimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      result.all_ = true;
      continue;
    }
    if (entry.find('/') != std::string::npos) {
      if (auto prefix = base::netip::Prefix::parse(entry)) result.prefixes_.push_back(prefix->masked());
      continue;
    }
    auto [host, port] = splitEntry(entry);
    if (auto addr = base::netip::Addr::parse(host)) {
      result.addresses_.push_back({addr->unmap(), port});
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.empty() || host == ".") continue;
    bool itself = host.front() != '.';
    result.domains_.push_back({itself ? "." + host : host, itself, port});
  }
  return result;
}

bool NoProxy::matches(std::string_view rawHost, std::string_view port) const {
  if (all_) return true;
  std::string host = base::toLowerASCII(withoutBrackets(rawHost));
  if (auto addr = base::netip::Addr::parse(host)) {
    auto plain = addr->unmap();
    for (const auto& entry : addresses_) {
      if (entry.addr == plain && portMatches(entry.port, port)) return true;
    }
    for (const auto& prefix : prefixes_) {
      if (prefix.contains(plain)) return true;
    }
    return false;
  }
  for (const auto& entry : domains_) {
    bool named = host.ends_with(entry.suffix) || (entry.matchesItself && host == entry.suffix.substr(1));
    if (named && portMatches(entry.port, port)) return true;
  }
  return false;
}

}  // namespace transport
