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
// What WireGuard holds for one peer, as its dump prints it.
struct shownPeer {
  std::string endpoint;                 // as printed; empty for "(none)"
  std::vector<std::string> allowedIPs;  // a routeSet
  base::Time latestHandshake;           // zero when none was completed
  int64_t keepaliveSeconds = 0;         // 0 for "off"
};

// One interface of a dump. Its own keys are never kept.
struct shownInterface {
  std::map<std::string, shownPeer> peers;  // by public key
};

// "wg show all dump": an interface line (name, private key, public key,
// port, fwmark) and a line per peer (name, public key, preshared key,
// endpoint, allowed IPs, handshake, received, sent, keepalive). Lines of
// any other shape are skipped.
std::map<std::string, shownInterface> ParseWireGuardDump(std::string_view text);
// "wg show IF dump": the same lines without the leading name.
shownInterface ParseInterfaceDump(std::string_view text);
// The peers with a completed handshake, as ParseLatestHandshakes gives them.
handshakeMap handshakesOf(const shownInterface& shown);
// The peers' endpoints as ParsePeerEndpoints gives them.
std::vector<NetworkPeerEndpointObservation> endpointsOf(const shownInterface& shown);
// Whether WireGuard, printing the endpoint `written` after a "wg set", would
// print `shown`: address literals and a numeric port only; a host name never
// matches, since WireGuard prints the address it resolved.
bool showsEndpoint(const std::string& shown, const std::string& written);

// "ip -o address show": the prefix after "inet" or "inet6" on each line, as
// written, in line order.
std::vector<std::string> parseInterfaceAddresses(std::string_view text);
// The peer's keepalive when 1 or more, else 25 seconds.
int64_t peerKeepalive(const NetworkPeerDesired& peer);

}  // namespace networkagent
