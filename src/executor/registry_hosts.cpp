#include "executor/registry_hosts.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/netip.h"
#include "base/strings.h"

namespace executor {
namespace {

std::string_view trimBrackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

bool holdsPathSeparator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

std::vector<std::string> atMostOne(std::string host) {
  if (host.empty()) return {};
  return {std::move(host)};
}

// The port a registry at this URL listens on when the URL names none.
std::string defaultPortFor(std::string_view scheme) {
  std::string lower = base::toLowerASCII(scheme);
  if (lower.empty() || lower == "https") return "443";
  if (lower == "http") return "80";
  return {};
}

}  // namespace

std::vector<std::string> uniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> unique;
  for (const auto& entry : list) {
    std::string trimmed(base::trimSpace(entry));
    if (trimmed.empty() || std::find(unique.begin(), unique.end(), trimmed) != unique.end()) continue;
    unique.push_back(std::move(trimmed));
  }
  return unique;
}

std::string normalizeDockerRegistryHost(std::string_view text) {
  std::string_view host = base::trimSpace(text);
  if (host.empty()) return {};
  if (host.find("://") != std::string_view::npos) {
    auto url = boost::urls::parse_uri(host);
    if (url && url->has_authority() && !url->encoded_host_and_port().empty()) host = url->encoded_host_and_port();
  }
  auto split = base::netip::splitHostPort(host);
  if (!split) {
    std::string_view bare = trimBrackets(host);
    if (bare.empty() || holdsPathSeparator(bare)) return {};
    return std::string(bare);
  }
  std::string_view name = trimBrackets(split->host);
  if (name.empty() || split->port.empty()) return {};
  return base::netip::joinHostPort(name, split->port);
}

std::vector<std::string> dockerRegistryHostsForManager(std::string_view managerURL) {
  std::string_view text = base::trimSpace(managerURL);
  if (text.empty()) return {};
  auto url = boost::urls::parse_uri(text);
  if (url && url->has_authority() && !url->encoded_host_and_port().empty()) {
    std::string name(url->host_address());
    if (name.empty()) return {};
    std::string port =
        url->has_port() && !url->port().empty() ? std::string(url->port()) : defaultPortFor(url->scheme());
    if (port.empty()) return {};
    return uniqueStrings(atMostOne(normalizeDockerRegistryHost(base::netip::joinHostPort(name, port))));
  }
  return atMostOne(normalizeDockerRegistryHost(text));
}

std::vector<std::string> dockerRegistryHostsForImage(std::string_view reference) {
  std::string_view text = base::trimSpace(reference);
  text = text.substr(0, text.find('@'));
  auto slash = text.find('/');
  if (text.empty() || slash == std::string_view::npos) return {};
  std::string_view first = text.substr(0, slash);
  if (first.find_first_of(".:") == std::string_view::npos && first != "localhost") return {};
  return atMostOne(normalizeDockerRegistryHost(first));
}

}  // namespace executor
