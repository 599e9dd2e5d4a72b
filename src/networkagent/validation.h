// The admission rules a desired network passes before anything on the host
// is touched. Every message is a fixed text, reported to the Manager as is.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"
#include "networkagent/records.h"

namespace networkagent {

// The first rule the network breaks, in the order identity, subnets,
// addresses, link settings, peer count, then each peer.
base::Status ValidateDesired(const NetworkDesired& desired);

// "ondrelwg" followed by up to seven lowercase ASCII letters or digits.
bool validInterfaceName(std::string_view name);
// IPv4, length 8 to 30, inside a private or shared address range.
bool validOverlayPrefix(const base::netip::Prefix& prefix);
// IPv4 and inside one of the domains, at least as long as it (exactly as
// long when `exact`). The host part is not looked at.
bool prefixWithinDomains(const base::netip::Prefix& prefix, std::span<const base::netip::Prefix> domains,
                         bool exact);
// host:port or [address]:port with a UDP port number or service name; the
// host is not resolved.
bool validEndpoint(std::string_view text);
// Standard base64 of 32 bytes, not all zero: "WireGuard key is invalid".
base::Status ValidateKey(std::string_view text);

}  // namespace networkagent
