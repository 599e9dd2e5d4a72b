// Reading what WireGuard and iproute2 print: latest handshakes, current peer
// endpoints and interface addresses. Lines that do not fit are skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "networkagent/records.h"

namespace networkagent {

using handshakeMap = std::map<std::string, base::Time>;  // public key to latest handshake

// "wg show IF latest-handshakes": "KEY SECONDS" lines; peers that never
// completed a handshake (0) are left out.
handshakeMap ParseLatestHandshakes(std::string_view text);
// "wg show IF endpoints": "KEY HOST:PORT" lines, without "(none)" and without
// unspecified, loopback, link-local and multicast addresses; sorted by key,
// then endpoint.
std::vector<NetworkPeerEndpointObservation> ParsePeerEndpoints(std::string_view text);
// "wg show IF allowed-ips": "KEY PREFIX..." lines, "(none)" for no prefix;
// prefixes as routeSet values.
std::map<std::string, std::vector<std::string>> ParseAllowedIPs(std::string_view text);
// The prefixes masked, in their canonical text, sorted and without
// repeats, so WireGuard's spelling and the Manager's compare equal; text
// that is no prefix is kept as written.
std::vector<std::string> routeSet(const std::vector<std::string>& prefixes);
// "ip -o address show": the prefix after "inet" or "inet6" on each line, as
// written, in line order.
std::vector<std::string> parseInterfaceAddresses(std::string_view text);
// The peer's keepalive when 1 or more, else 25 seconds.
int64_t peerKeepalive(const NetworkPeerDesired& peer);

}  // namespace networkagent
