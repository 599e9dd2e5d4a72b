#include "networkagent/rotation.h"

namespace networkagent {

using namespace std::chrono_literals;

bool isFresh(const base::Time& handshake, const base::Time& now) {
  return !handshake.isZero() && now.sub(handshake) <= 150s;
}

endpointDecision endpointRotator::decide(const base::Time& latestHandshake, const base::Time& now,
                                         const NetworkPeerDesired& peer) {
  // Until candidates are probed, routes stay with every peer: withdrawing
  // them needs a prober that can find the path again.
  return {peer.endpoint, isFresh(latestHandshake, now), true};
}

void endpointRotator::forget(const std::set<std::string>&) {}

endpointRotator newEndpointRotator() { return {}; }

std::vector<std::string> adaptiveAllowedIPsAt(const NetworkDesired& desired, const NetworkPeerDesired& peer,
                                              bool direct, bool keepRoutes) {
  if (!desired.primary_relay_attachment_id.empty() && peer.path == "direct" && !direct && !keepRoutes) return {};
  return peer.allowed_ips;
}

}  // namespace networkagent
