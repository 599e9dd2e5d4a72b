// The output of "wg show all dump" without its secrets: the private key of
// every interface and the preshared key of every peer, which must not leave
// the host. Everything else (public keys, endpoints, handshakes, counters)
// and the shape of every line stay as they were.
#pragma once

#include <string>
#include <string_view>

namespace operations {

inline constexpr std::string_view kHiddenKey = "(hidden)";

// Tab-separated lines: an interface line has 5 fields (interface, private
// key, public key, listen port, fwmark), a peer line 9 (interface, public
// key, preshared key, endpoint, allowed IPs, latest handshake, received,
// sent, keepalive). Any other line, and a last line without its line feed,
// keeps only its first field: a key may sit in any other.
std::string redactWireGuardDump(std::string_view dump);

}  // namespace operations
