#include "networkagent/wg_output.h"

#include <algorithm>
#include <charconv>

#include "base/netip.h"
#include "base/strings.h"

namespace networkagent {
namespace {

constexpr int64_t kDefaultKeepaliveSeconds = 25;

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  for (;;) {
    size_t end = text.find('\n', begin);
    lines.push_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) return lines;
    begin = end + 1;
  }
}

bool parseInt64(std::string_view text, int64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool reportableHost(std::string_view host) {
  auto addr = base::netip::Addr::parse(host);
  if (!addr) return true;  // a host name stays
  return !(addr->isUnspecified() || addr->isLoopback() || addr->isLinkLocalUnicast() || addr->isMulticast());
}

}  // namespace

handshakeMap ParseLatestHandshakes(std::string_view text) {
  handshakeMap handshakes;
  for (auto line : linesOf(text)) {
    auto fields = base::splitFields(line);
    int64_t seconds = 0;
    if (fields.size() != 2 || !parseInt64(fields[1], seconds) || seconds <= 0) continue;
    base::Time at;
    at.unixSeconds = seconds;
    handshakes[std::string(fields[0])] = at;
  }
  return handshakes;
}

std::vector<NetworkPeerEndpointObservation> ParsePeerEndpoints(std::string_view text) {
  std::vector<NetworkPeerEndpointObservation> endpoints;
  for (auto line : linesOf(text)) {
    auto fields = base::splitFields(line);
    if (fields.size() != 2 || fields[1] == "(none)") continue;
    auto split = base::netip::splitHostPort(fields[1]);
    if (!split || split->host.empty() || split->port.empty() || !reportableHost(split->host)) continue;
    endpoints.push_back({std::string(fields[0]), std::string(fields[1])});
  }
  std::sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) {
    return a.public_key != b.public_key ? a.public_key < b.public_key : a.endpoint < b.endpoint;
  });
  return endpoints;
}

std::map<std::string, std::vector<std::string>> ParseAllowedIPs(std::string_view text) {
  std::map<std::string, std::vector<std::string>> allowed;
  for (auto line : linesOf(text)) {
    auto fields = base::splitFields(line);
    if (fields.empty()) continue;
    std::vector<std::string> prefixes;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (fields[i] != "(none)") prefixes.emplace_back(fields[i]);
    }
    allowed[std::string(fields[0])] = routeSet(prefixes);
  }
  return allowed;
}

std::vector<std::string> routeSet(const std::vector<std::string>& prefixes) {
  std::vector<std::string> set;
  set.reserve(prefixes.size());
  for (const auto& text : prefixes) {
    auto prefix = base::netip::Prefix::parse(text);
    set.push_back(prefix ? prefix->masked().toString() : text);
  }
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

std::vector<std::string> parseInterfaceAddresses(std::string_view text) {
  std::vector<std::string> addresses;
  for (auto line : linesOf(text)) {
    auto fields = base::splitFields(line);
    auto family = std::find_if(fields.begin(), fields.end(), [](auto f) { return f == "inet" || f == "inet6"; });
    if (family == fields.end() || family + 1 == fields.end()) continue;
    if (base::netip::Prefix::parse(*(family + 1))) addresses.emplace_back(*(family + 1));
  }
  return addresses;
}

int64_t peerKeepalive(const NetworkPeerDesired& peer) {
  return peer.persistent_keepalive_seconds >= 1 ? peer.persistent_keepalive_seconds : kDefaultKeepaliveSeconds;
}

}  // namespace networkagent
