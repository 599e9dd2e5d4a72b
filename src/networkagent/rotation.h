// Which endpoint each peer is handed, and whether it keeps its routes. For
// now peers keep the endpoint the Manager desires; probing of endpoint
// candidates plugs in behind decide and forget.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "networkagent/records.h"

namespace networkagent {

// A handshake is fresh when it happened at most 150 seconds ago.
bool isFresh(const base::Time& handshake, const base::Time& now);

struct endpointDecision {
  std::string endpoint;  // empty: WireGuard keeps the endpoint it has
  bool direct = false;   // the peer's handshake is fresh
  bool keepRoutes = false;
};

// Shared by all networks of the agent; holds no per-peer state until
// candidates are probed.
class endpointRotator {
 public:
  endpointDecision decide(const base::Time& latestHandshake, const base::Time& now, const NetworkPeerDesired& peer);
  // Drops the state of every peer whose key is not in the set.
  void forget(const std::set<std::string>& keys);
};

endpointRotator newEndpointRotator();

// The peer's allowed IPs, or none for a direct peer of a relayed network
// while it has no working path and no reason to keep its routes.
std::vector<std::string> adaptiveAllowedIPsAt(const NetworkDesired& desired, const NetworkPeerDesired& peer,
                                              bool direct, bool keepRoutes);

}  // namespace networkagent
