// Where peers could reach this host directly: its own addresses with a
// domain's listen port, best first. Interfaces of container, virtualisation
// and VPN software, the agent's own WireGuard interfaces among them, are
// left out, and so are addresses inside the domain's overlay.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/netip.h"
#include "hoststats/linux_host.h"

namespace networkagent {

inline constexpr size_t kMaxLocalEndpoints = 6;

// At most six "host:port" texts ("[v6]:port" for IPv6), private IPv4 first;
// none for a port of 0 or below, or when the interfaces cannot be listed.
std::vector<std::string> LocalEndpointCandidates(int64_t listenPort, const std::vector<std::string>& overlaySubnets,
                                                 const hoststats::InterfaceLister& listInterfaces =
                                                     hoststats::listKernelInterfaces);

// Not loopback, multicast, unspecified or link-local.
bool usableLocalAddress(const base::netip::Addr& address);
// 0 private IPv4, 1 other IPv4, 2 unique-local IPv6, 3 other IPv6.
int localAddressRank(const base::netip::Addr& address);
// The texts that parse as prefixes, in order.
std::vector<base::netip::Prefix> parsePrefixes(const std::vector<std::string>& texts);
// Named like the interfaces of container, virtualisation or VPN software (or blank).
bool isVirtualBridge(const std::string& name);
bool withinAnyPrefix(const std::vector<base::netip::Prefix>& prefixes, const base::netip::Addr& address);

}  // namespace networkagent
