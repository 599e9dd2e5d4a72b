/*
 * Fills in complete network and peer records for tests to start from and alter. validNetwork()
 * takes its one peer from validPeer(), which gets its key from keyOf().
 */
#include "networkagent/testing/desired.h"

#include "base/crypto.h"

namespace networkagent::testing {

std::string base64Of(size_t count, unsigned char fill) {
  return base::crypto::base64Encode(std::string(count, static_cast<char>(fill)));
}

std::string keyOf(unsigned char fill) { return base64Of(32, fill); }

NetworkPeerDesired validPeer(unsigned char keyFill, std::string allowedIP) {
  NetworkPeerDesired peer;
  // The id and the key both come from keyFill, so peers of one network need different fills: 1
  // gives "att-1" and the base64 of 32 bytes of 1.
  peer.attachment_id = "att-" + std::to_string(keyFill);
  peer.public_key = keyOf(keyFill);
  peer.allowed_ips = {std::move(allowedIP)};
  peer.endpoint = "203.0.113.7:51820";
  peer.path = "direct";
  return peer;
}

NetworkDesired validNetwork(std::string domainId, std::string interfaceName) {
  NetworkDesired d;
  d.network_domain_id = std::move(domainId);
  d.generation = 1;
  d.interface_name = std::move(interfaceName);
  d.addresses = {"10.8.0.1/16"};
  d.cidrs = {"10.8.0.0/16"};
  d.mtu = 1420;
  d.listen_port = 51820;
  d.role = "peer";
  d.desired_state = "present";
  d.peers = {validPeer(1, "10.8.0.2/32")};
  return d;
}

}  // namespace networkagent::testing
