// Desired networks and keys for the network agent's tests.
#pragma once

#include <string>

#include "networkagent/records.h"

namespace networkagent::testing {

// A valid WireGuard public key made from one repeated byte (not 0).
std::string keyOf(unsigned char fill);
// The base64 of `count` bytes of `fill`.
std::string base64Of(size_t count, unsigned char fill);

// An admissible "present" network: 10.8.0.0/16, address 10.8.0.1/16, one
// direct peer with an endpoint, role "peer".
NetworkDesired validNetwork(std::string domainId = "nd-1", std::string interfaceName = "ondrelwgt1");
NetworkPeerDesired validPeer(unsigned char keyFill, std::string allowedIP);

}  // namespace networkagent::testing
