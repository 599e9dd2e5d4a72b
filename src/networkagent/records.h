// The records of the network sync: what the Manager wants for each network
// domain, and what the agent reports back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace networkagent {

struct NetworkPeerDesired {
  std::string attachment_id;
  std::string public_key;
  std::vector<std::string> allowed_ips;
  std::string endpoint;
  std::vector<std::string> endpoint_candidates;
  std::string path;  // "direct", "relay" or empty
  int64_t persistent_keepalive_seconds = 0;
  std::vector<std::string> relay_host_routes;
};

struct NetworkDesired {
  std::string network_domain_id;
  int64_t generation = 0;
  std::string interface_name;
  std::string address;
  std::vector<std::string> addresses;
  std::string cidr;
  std::vector<std::string> cidrs;
  int64_t mtu = 0;
  int64_t listen_port = 0;
  std::string role;           // "peer" or "relay"
  std::string desired_state;  // "present" or "deleted"
  std::string primary_relay_attachment_id;
  std::vector<std::string> relay_order;
  std::vector<NetworkPeerDesired> peers;
};

struct NetworkPeerEndpointObservation {
  std::string public_key;
  std::string endpoint;
};

struct NetworkPeerPathObservation {
  std::string public_key;
  std::string mode;  // "direct", "relay" or "unreachable"
  std::string endpoint;
  int64_t handshake_age_seconds = 0;
  int64_t candidates_tried = 0;
};

struct RelayFailoverObservation {
  std::string from_relay_attachment_id;
  std::string to_relay_attachment_id;
  std::string reason;
  base::Time at;
};

struct NetworkObservation {
  std::string network_domain_id;
  int64_t applied_generation = 0;
  std::string status;
  std::string last_error;
  std::vector<NetworkPeerEndpointObservation> peer_endpoints;
  std::vector<std::string> local_endpoints;
  std::vector<NetworkPeerPathObservation> peer_paths;
  std::vector<RelayFailoverObservation> relay_failovers;
};

struct ServerNetworkSyncRequest {
  std::string server_id;
  std::map<std::string, std::string> public_keys;  // domain id to public key
  std::vector<NetworkObservation> observations;
};

// "cidrs", else "cidr" alone, else nothing; likewise for the addresses.
std::vector<std::string> desiredCIDRs(const NetworkDesired& desired);
std::vector<std::string> desiredAddresses(const NetworkDesired& desired);

// Compact JSON in field order; lists that are never omitted are written as
// null when empty.
std::string encodeNetworkDesired(const NetworkDesired& desired);
std::string encodeSyncRequest(const ServerNetworkSyncRequest& request);

// The "networks" of a sync answer; null or absent is the empty list.
base::Result<std::vector<NetworkDesired>> decodeSyncResponse(std::string_view body);

}  // namespace networkagent
