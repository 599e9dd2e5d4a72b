/*
 * Turns the text printed by wg and ip into maps and lists the agent can compare. Text is cut into
 * lines and lines into fields, and a line is recognised by its number of fields; one that does not
 * fit is skipped without an error, so unusable text gives an empty result. A full dump and a
 * single interface's dump go through the same peer parser, and handshakes and endpoints can be
 * drawn from its result or parsed from their own listings under the same filters. Allowed IPs are
 * brought to one sorted, masked form so that two lists can be compared directly.
 */
#include "networkagent/wg_output.h"

#include <algorithm>
#include <charconv>

#include "base/netip.h"
#include "base/strings.h"

namespace networkagent {
namespace {

constexpr int64_t kDefaultKeepaliveSeconds = 25;

// The views point into `text`, which must outlive them. Text ending in a line feed yields a last
// empty line, and empty text yields one empty line, so callers have to cope with a line of no
// fields.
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

// from_chars takes no leading plus, so it is removed first. The whole text must be used up: "12x"
// returns false, yet `value` has already become 12, so a caller must not rely on it after a
// failure.
bool parseInt64(std::string_view text, int64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Unspecified, loopback, link-local and multicast addresses are held back, as they do not tell
// another host where to reach the peer.
bool reportableHost(std::string_view host) {
  auto addr = base::netip::Addr::parse(host);
  if (!addr) return true;  // a host name stays
  return !(addr->isUnspecified() || addr->isLoopback() || addr->isLinkLocalUnicast() || addr->isMulticast());
}

bool reportableEndpoint(std::string_view endpoint) {
  if (endpoint.empty() || endpoint == "(none)") return false;
  auto split = base::netip::splitHostPort(endpoint);
  return split && !split->host.empty() && !split->port.empty() && reportableHost(split->host);
}

// Ordering by key and then endpoint makes the result independent of the order in which wg printed
// the lines.
void sortEndpoints(std::vector<NetworkPeerEndpointObservation>& endpoints) {
  std::sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) {
    return a.public_key != b.public_key ? a.public_key < b.public_key : a.endpoint < b.endpoint;
  });
}

constexpr size_t kDumpInterfaceFields = 4;  // without the leading name
constexpr size_t kDumpPeerFields = 8;

// One peer line's fields after the name: key, preshared key, endpoint,
// allowed IPs, handshake, received, sent, keepalive.
void addDumpPeer(shownInterface& shown, const std::vector<std::string_view>& fields) {
  // The caller guarantees eight fields; they are indexed without a check. The preshared key in
  // fields[1] is deliberately left out of the result.
  shownPeer peer;
  if (fields[2] != "(none)") peer.endpoint = std::string(fields[2]);
  if (fields[3] != "(none)") {
    std::vector<std::string> prefixes;
    std::string_view list = fields[3];
    for (size_t comma; (comma = list.find(',')) != std::string_view::npos; list.remove_prefix(comma + 1)) {
      prefixes.emplace_back(list.substr(0, comma));
    }
    prefixes.emplace_back(list);
    peer.allowedIPs = routeSet(prefixes);
  }
  int64_t seconds = 0;
  // wg prints 0 for a peer that has had no handshake, and the time then keeps its default.
  if (parseInt64(fields[4], seconds) && seconds > 0) peer.latestHandshake.unixSeconds = seconds;
  // Reset explicitly because a failed parse may have stored leading digits.
  if (!parseInt64(fields[7], peer.keepaliveSeconds)) peer.keepaliveSeconds = 0;  // "off"
  shown.peers[std::string(fields[0])] = std::move(peer);
}

}  // namespace

std::map<std::string, shownInterface> ParseWireGuardDump(std::string_view text) {
  std::map<std::string, shownInterface> shown;
  for (auto line : linesOf(text)) {
    auto fields = base::splitFields(line);
    if (fields.size() == 1 + kDumpInterfaceFields) {
      // Makes an interface without peers appear in the result, and leaves peers alone if the
      // interface is already there.
      shown.try_emplace(std::string(fields[0]));
    } else if (fields.size() == 1 + kDumpPeerFields) {
      // Dropping the name leaves the same eight fields as in a single interface's dump.
      addDumpPeer(shown[std::string(fields[0])], {fields.begin() + 1, fields.end()});
    }
  }
  return shown;
}

shownInterface ParseInterfaceDump(std::string_view text) {
  shownInterface shown;
  for (auto line : linesOf(text)) {
    auto fields = base::splitFields(line);
    // The interface's own line has four fields and is passed over here.
    if (fields.size() == kDumpPeerFields) addDumpPeer(shown, fields);
  }
  return shown;
}

handshakeMap handshakesOf(const shownInterface& shown) {
  handshakeMap handshakes;
  for (const auto& [key, peer] : shown.peers) {
    if (!peer.latestHandshake.isZero()) handshakes[key] = peer.latestHandshake;
  }
  return handshakes;
}

std::vector<NetworkPeerEndpointObservation> endpointsOf(const shownInterface& shown) {
  std::vector<NetworkPeerEndpointObservation> endpoints;
  for (const auto& [key, peer] : shown.peers) {
    if (reportableEndpoint(peer.endpoint)) endpoints.push_back({key, peer.endpoint});
  }
  sortEndpoints(endpoints);
  return endpoints;
}

// Compares addresses in their parsed form, so two spellings of one IPv6 address match. A host name
// on either side gives false, which means no match could be shown, not that the endpoints differ.
bool showsEndpoint(const std::string& shown, const std::string& written) {
  auto a = base::netip::splitHostPort(shown);
  auto b = base::netip::splitHostPort(written);
  if (!a || !b) return false;
  // A service name is resolved by wg, so only digits can match what it prints.
  auto numeric = [](const std::string& port) {
    return !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  int64_t portA = 0, portB = 0;
  // Testing for digits first keeps out the signs that parseInt64 would accept.
  if (!numeric(a->port) || !numeric(b->port) || !parseInt64(a->port, portA) || !parseInt64(b->port, portB) ||
      portA != portB) {
    return false;
  }
  auto addrA = base::netip::Addr::parse(a->host);
  auto addrB = base::netip::Addr::parse(b->host);
  return addrA && addrB && addrA->toString() == addrB->toString();
}

handshakeMap ParseLatestHandshakes(std::string_view text) {
  handshakeMap handshakes;
  for (auto line : linesOf(text)) {
    auto fields = base::splitFields(line);
    int64_t seconds = 0;
    // Zero seconds means no handshake yet, so such a peer is absent from the map.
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
    if (fields.size() != 2 || !reportableEndpoint(fields[1])) continue;
    endpoints.push_back({std::string(fields[0]), std::string(fields[1])});
  }
  sortEndpoints(endpoints);
  return endpoints;
}

// A peer showing "(none)" still gets an entry with an empty list, which tells it apart from a peer
// wg did not list.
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
  // Sorting has to come first, since unique drops only neighbouring duplicates.
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

std::vector<std::string> parseInterfaceAddresses(std::string_view text) {
  std::vector<std::string> addresses;
  for (auto line : linesOf(text)) {
    auto fields = base::splitFields(line);
    auto family = std::find_if(fields.begin(), fields.end(), [](auto f) { return f == "inet" || f == "inet6"; });
    // A line may end right after the family word, so the next field is checked before it is read.
    if (family == fields.end() || family + 1 == fields.end()) continue;
    // The text is kept unmasked, because the host part is the interface's own address.
    if (base::netip::Prefix::parse(*(family + 1))) addresses.emplace_back(*(family + 1));
  }
  return addresses;
}

// A value of 0 selects the default instead of switching keepalive off, so the result is at least
// 1.
int64_t peerKeepalive(const NetworkPeerDesired& peer) {
  return peer.persistent_keepalive_seconds >= 1 ? peer.persistent_keepalive_seconds : kDefaultKeepaliveSeconds;
}

}  // namespace networkagent
