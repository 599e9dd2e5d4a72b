/*
 * Decides whether a desired network may be applied, by running its rules one after another and
 * returning the first failure as a fixed message. The subnets are parsed first into a list of
 * prefixes, and the addresses and each peer's allowed IPs are then measured against that list, so
 * the subnet step has to come before both. The peer checks also share one set of keys already met,
 * which is how a repeated key is found. Nothing is changed on the host; the one thing consulted
 * outside the arguments is the service database, for ports given by name.
 */
#include "networkagent/validation.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/strings.h"

namespace networkagent {
namespace {

using base::netip::Prefix;

constexpr size_t kMaxPeers = 1024;
constexpr size_t kMaxEndpointCandidates = 16;
constexpr int64_t kMaxKeepaliveSeconds = 600;

base::Status invalid(std::string_view message) { return base::fail(base::Error(std::string(message))); }

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::optional<Prefix> parsePrefix(std::string_view text) {
  auto prefix = Prefix::parse(text);
  if (!prefix) return std::nullopt;
  return *prefix;
}

bool validSubnet(std::string_view text, Prefix& parsed) {
  auto prefix = parsePrefix(text);
  if (!prefix || !(*prefix == prefix->masked()) || !validOverlayPrefix(*prefix)) return false;
  parsed = *prefix;
  return true;
}

bool hostIsSafe(std::string_view host) {
  // The length 6 is needed because the set contains a NUL: built from the bare literal, the view
  // would end there and only CR and LF would be looked for.
  return host.find_first_of(std::string_view("\r\n\0 /@", 6)) == std::string_view::npos;
}

// The reentrant lookup keeps its strings in `buffer`, so that has to live as long as `entry` is
// read. An unknown name can come back as 0 with `found` left null, hence both tests. The name is
// passed as a C string and ends at its first NUL; validEndpoint refuses control characters
// beforehand for that reason.
std::optional<int> udpServicePort(const std::string& name) {
  struct servent entry {};
  struct servent* found = nullptr;
  std::array<char, 1024> buffer{};
  if (::getservbyname_r(name.c_str(), "udp", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // s_port is in network byte order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// Digits are read as a number and anything else goes to the service lookup. An empty text counts
// as all digits but then fails in from_chars, as does a number too large for an int; 65536 parses
// and is stopped by the range at the end.
bool validUDPPort(std::string_view port) {
  bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  int number = 0;
  if (numeric) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size()) return false;
  } else {
    auto service = udpServicePort(std::string(port));
    if (!service) return false;
    number = *service;
  }
  return number >= 1 && number <= 65535;
}

base::Status validateLinkSettings(const NetworkDesired& d) {
  bool mtu = d.mtu >= 1000 && d.mtu <= 1420;
  bool port = d.listen_port >= 1024 && d.listen_port <= 65535;
  bool role = d.role == "peer" || d.role == "relay";
  if (!mtu || !port || !role) return invalid("network desired-state link settings are invalid");
  return {};
}

// Checks one peer and records its key for the peers after it. The key is inserted only once the
// identity rule has passed, and a peer breaking several rules is reported for the earliest one
// here.
base::Status validatePeer(const NetworkPeerDesired& peer, std::set<std::string>& seenKeys,
                          std::span<const Prefix> domains) {
  bool pathKnown = peer.path.empty() || peer.path == "direct" || peer.path == "relay";
  // The key goes to wg's argument list as it came: white space around it is
  // trimmed only for the check, so a control character must not be there.
  bool keyUsable = !base::hasControlCharacter(peer.public_key) && ValidateKey(peer.public_key);
  if (seenKeys.contains(peer.public_key) || !keyUsable || peer.allowed_ips.empty() || !pathKnown) {
    return invalid("network desired-state peer identity is invalid");
  }
  seenKeys.insert(peer.public_key);
  if (peer.persistent_keepalive_seconds < 0 || peer.persistent_keepalive_seconds > kMaxKeepaliveSeconds) {
    return invalid("network desired-state keepalive is invalid");
  }
  if (!peer.endpoint.empty() && !validEndpoint(peer.endpoint)) {
    return invalid("network desired-state endpoint is invalid");
  }
  // The count comes before the contents, so an oversized list is refused without parsing its
  // entries, which could each cost a service lookup.
  if (peer.endpoint_candidates.size() > kMaxEndpointCandidates) {
    return invalid("network desired-state has too many endpoint candidates");
  }
  for (const auto& candidate : peer.endpoint_candidates) {
    if (!validEndpoint(candidate)) return invalid("network desired-state endpoint candidate is invalid");
  }
  for (const auto& allowed : peer.allowed_ips) {
    auto prefix = parsePrefix(allowed);
    if (!prefix || !prefixWithinDomains(*prefix, domains, false)) {
      return invalid("network desired-state allowed IP is outside its domain");
    }
  }
  // Not otherwise checked, but they reach wg's argument list when the relay fails over.
  if (std::any_of(peer.relay_host_routes.begin(), peer.relay_host_routes.end(), base::hasControlCharacter)) {
    return invalid("network desired-state relay host route is invalid");
  }
  return {};
}

}  // namespace

bool validInterfaceName(std::string_view name) {
  // Fifteen bytes is the longest interface name Linux accepts, which leaves seven after this
  // prefix.
  constexpr std::string_view prefix = "ondrelwg";
  if (name.size() < 8 || name.size() > 15 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin(), name.end(), isLowerAlnum);
}

bool validOverlayPrefix(const Prefix& prefix) {
  if (!prefix.isValid() || !prefix.addr().is4() || prefix.bits() < 8 || prefix.bits() > 30) return false;
  static const std::array<Prefix, 4> ranges = {
      *Prefix::parse("10.0.0.0/8"),
      *Prefix::parse("172.16.0.0/12"),
      *Prefix::parse("192.168.0.0/16"),
      *Prefix::parse("100.64.0.0/10"),
  };
  return std::any_of(ranges.begin(), ranges.end(), [&](const Prefix& range) {
    return range.contains(prefix.addr()) && range.bits() <= prefix.bits();
  });
}

// A prefix that starts inside a domain and is at least as long lies wholly within it, so address
// and length settle the matter. With no domains the answer is false.
bool prefixWithinDomains(const Prefix& prefix, std::span<const Prefix> domains, bool exact) {
  if (!prefix.isValid() || !prefix.addr().is4()) return false;
  return std::any_of(domains.begin(), domains.end(), [&](const Prefix& domain) {
    return domain.contains(prefix.addr()) && prefix.bits() >= domain.bits() &&
           (!exact || prefix.bits() == domain.bits());
  });
}

bool validEndpoint(std::string_view text) {
  // A service name cut at a NUL by the lookup would pass as another.
  if (base::hasControlCharacter(text)) return false;
  auto split = base::netip::splitHostPort(text);
  if (!split) return false;
  if (split->host.empty() || split->port.empty() || !hostIsSafe(split->host)) return false;
  return validUDPPort(split->port);
}

base::Status ValidateKey(std::string_view text) {
  auto decoded = base::crypto::base64Decode(base::trimSpace(text));
  if (!decoded || decoded->size() != 32 ||
      std::all_of(decoded->begin(), decoded->end(), [](char c) { return c == 0; })) {
    return invalid("WireGuard key is invalid");
  }
  return {};
}

base::Status ValidateDesired(const NetworkDesired& d) {
  bool knownId = !d.network_domain_id.empty() && !base::hasControlCharacter(d.network_domain_id);
  if (!knownId || d.desired_state != "present" || d.generation <= 0 || !validInterfaceName(d.interface_name)) {
    return invalid("network desired-state identity is invalid");
  }
  auto cidrs = desiredCIDRs(d);
  if (cidrs.empty()) return invalid("network desired-state subnet count is invalid");
  // Sized up front so that validSubnet can fill each slot in place; the address and peer checks
  // need the complete list.
  std::vector<Prefix> domains(cidrs.size());
  for (size_t i = 0; i < cidrs.size(); ++i) {
    if (!validSubnet(cidrs[i], domains[i])) return invalid("network desired-state cidr is invalid");
  }
  auto addresses = desiredAddresses(d);
  if (addresses.empty() || addresses.size() > domains.size()) {
    return invalid("network desired-state address count is invalid");
  }
  for (const auto& address : addresses) {
    auto prefix = parsePrefix(address);
    if (!prefix || !prefixWithinDomains(*prefix, domains, true)) {
      return invalid("network desired-state address is outside its domain");
    }
  }
  if (auto link = validateLinkSettings(d); !link) return link;
  if (d.peers.size() > kMaxPeers) return invalid("network desired-state has too many peers");
  std::set<std::string> seenKeys;
  for (const auto& peer : d.peers) {
    if (auto checked = validatePeer(peer, seenKeys, domains); !checked) return checked;
  }
  return {};
}

}  // namespace networkagent
