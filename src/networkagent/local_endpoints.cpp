/*
 * Turns the host's interface list into a short, ordered list of addresses with a port. Interfaces
 * that are down, loopback or named like virtual ones are dropped first, then addresses that are
 * unusable or inside the overlay. What remains is ranked, sorted, stripped of duplicates and cut
 * to the limit. Texts that do not parse are passed over, and no state is kept between calls.
 */
#include "networkagent/local_endpoints.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "base/strings.h"

namespace networkagent {
namespace {

// Compared with the start of the lower-cased name: "br-" takes "br-1a2b" but not "br0", while
// "bridge" takes "bridge0".
constexpr std::array<std::string_view, 20> kVirtualPrefixes = {
    "docker", "br-",  "virbr", "veth",  "cni", "flannel", "cali", "kube",     "lxcbr",    "lxdbr",
    "podman", "vmnet", "bridge", "tap", "tun", "utun",    "wg",   "ondrelwg", "zt",       "tailscale",
};

struct scored {
  std::string address;
  int rank = 0;
};

bool hasFlag(const hoststats::Interface& iface, std::string_view flag) {
  return std::find(iface.flags.begin(), iface.flags.end(), flag) != iface.flags.end();
}

}  // namespace

bool usableLocalAddress(const base::netip::Addr& address) {
  if (!address.isValid()) return false;
  return !(address.isLoopback() || address.isMulticast() || address.isUnspecified() ||
           address.isLinkLocalUnicast() || address.isLinkLocalMulticast());
}

int localAddressRank(const base::netip::Addr& address) {
  base::netip::Addr plain = address.unmap();
  if (plain.is4()) return plain.isPrivate() ? 0 : 1;
  return plain.isPrivate() ? 2 : 3;  // fc00::/7 counts as private for IPv6
}

std::vector<base::netip::Prefix> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<base::netip::Prefix> prefixes;
  for (const auto& text : texts) {
    if (auto prefix = base::netip::Prefix::parse(text)) prefixes.push_back(*prefix);
  }
  return prefixes;
}

bool isVirtualBridge(const std::string& name) {
  std::string normal = base::toLowerASCII(base::trimSpace(name));
  if (normal.empty()) return true;
  return std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                     [&](std::string_view prefix) { return normal.starts_with(prefix); });
}

bool withinAnyPrefix(const std::vector<base::netip::Prefix>& prefixes, const base::netip::Addr& address) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& prefix) { return prefix.contains(address); });
}

std::vector<std::string> LocalEndpointCandidates(int64_t listenPort, const std::vector<std::string>& overlaySubnets,
                                                 const hoststats::InterfaceLister& listInterfaces) {
  if (listenPort <= 0) return {};
  auto interfaces = listInterfaces();
  if (!interfaces) return {};
  auto overlay = parsePrefixes(overlaySubnets);
  std::string port = std::to_string(listenPort);

  std::vector<scored> found;
  for (const auto& iface : *interfaces) {
    if (!hasFlag(iface, "up") || hasFlag(iface, "loopback") || isVirtualBridge(iface.name)) continue;
    for (const auto& text : iface.addresses) {
      auto prefix = base::netip::Prefix::parse(text);
      if (!prefix) continue;
      base::netip::Addr address = prefix->addr().unmap();
      if (!usableLocalAddress(address) || withinAnyPrefix(overlay, address)) continue;
      found.push_back({base::netip::joinHostPort(address.toString(), port), localAddressRank(address)});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const scored& a, const scored& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.address < b.address;
  });

  std::vector<std::string> candidates;
  // Holds views into found, which must not change from here on.
  std::set<std::string_view> taken;
  for (const auto& entry : found) {
    // Checked against the addresses kept, so duplicates do not use up the limit.
    if (candidates.size() == kMaxLocalEndpoints) break;
    if (taken.insert(entry.address).second) candidates.push_back(entry.address);
  }
  return candidates;
}

}  // namespace networkagent
