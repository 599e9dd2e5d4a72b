// The adaptive pass: between full applies, peers move between direct
// endpoints and the relay, and the domain's subnets follow the healthy relay.
// It runs from the sync (unchanged networks) and from the path loop.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "networkagent/agent.h"

namespace networkagent {
namespace {

constexpr std::string_view kPathDirect = "direct";
constexpr std::string_view kPathRelay = "relay";

std::string joinedRoutes(const std::vector<std::string>& routes) { return fmt::format("{}", fmt::join(routes, ",")); }

// The relay's routes: its host routes, and the domain's subnets when it is the active one.
std::vector<std::string> relayRoutes(const NetworkDesired& desired, const NetworkPeerDesired& relay,
                                     const std::string& active) {
  std::vector<std::string> routes = relay.relay_host_routes;
  if (relay.attachment_id == active) {
    auto subnets = desiredCIDRs(desired);
    routes.insert(routes.end(), subnets.begin(), subnets.end());
  }
  std::sort(routes.begin(), routes.end());
  return routes;
}

// Only the desired state that was validated and applied: a newer one waits
// for its apply, a stale or refused one never reaches the host.
bool isApplied(const record& r, const NetworkDesired& desired) {
  if (desired.desired_state != "present" || r.applied_generation != desired.generation) return false;
  auto digest = desiredDigest(desired);
  return digest && *digest == r.desired_digest;
}

bool takesAdaptivePass(const record& r, const NetworkDesired& desired) {
  return r.status == "ready" && hasAdaptivePaths(desired) && isApplied(r, desired);
}

}  // namespace

peerSnapshot Agent::readPeers(const base::ContextPtr& ctx, const std::string& interfaceName) {
  peerSnapshot seen;
  seen.handshakes = latestHandshakes(ctx, interfaceName);
  seen.now = now();
  bool anyFresh = std::any_of(seen.handshakes.begin(), seen.handshakes.end(), [&](const auto& entry) {
    return isFresh(entry.second, seen.now, rotator_.timing().freshness);
  });
  if (anyFresh) {
    for (auto& endpoint : peerEndpoints(ctx, interfaceName)) {
      seen.endpoints.try_emplace(std::move(endpoint.public_key), std::move(endpoint.endpoint));
    }
  }
  return seen;
}

base::Status Agent::reconcileAdaptivePeerPaths(const base::ContextPtr& ctx, const std::string& interfaceName,
                                               const NetworkDesired& desired) {
  return adaptPeerPaths(ctx, interfaceName, desired, readPeers(ctx, interfaceName));
}

base::Status Agent::adaptPeerPaths(const base::ContextPtr& ctx, const std::string& interfaceName,
                                   const NetworkDesired& desired, const peerSnapshot& seen) {
  relayFailover(ctx, interfaceName, seen.handshakes, seen.now, desired);
  for (const auto& peer : desired.peers) {
    if (peer.path != kPathDirect) continue;
    if (auto set = setPeer(ctx, interfaceName, desired, peer, seen); !set) return set;
  }
  return {};
}

void Agent::relayFailover(const base::ContextPtr& ctx, const std::string& interfaceName,
                          const handshakeMap& handshakes, const base::Time& now, const NetworkDesired& desired) {
  if (desired.relay_order.empty()) return;
  std::map<std::string, relayHealth> health;
  for (const auto& peer : desired.peers) {
    if (peer.path != kPathRelay) continue;
    auto handshake = handshakes.find(peer.public_key);
    bool fresh = handshake != handshakes.end() && isFresh(handshake->second, now, rotator_.timing().freshness);
    health[peer.attachment_id] = {peer.attachment_id, fresh};
  }
  std::string active = relays_.decide(desired.relay_order, health, now, desired.network_domain_id);
  if (health.empty()) return;  // no relay peer to route

  // What the interface holds, not what was desired: after a switch back the
  // primary may hold only its host routes while the desired state already
  // gives it the subnets.
  std::optional<std::map<std::string, std::vector<std::string>>> held;
  if (auto shown = command(ctx, cfg_.WireGuardBinary, {"show", interfaceName, "allowed-ips"})) {
    held = ParseAllowedIPs(*shown);
  }
  auto heldBy = [&](const std::string& key) -> const std::vector<std::string>* {
    if (!held) return nullptr;
    auto found = held->find(key);
    return found == held->end() ? nullptr : &found->second;
  };
  for (const auto& peer : desired.peers) {
    if (peer.path != kPathRelay) continue;
    auto routes = relayRoutes(desired, peer, active);
    // Unreadable, or not yet on the interface: judged by the desired state.
    const auto* current = heldBy(peer.public_key);
    bool settled = current ? *current == routeSet(routes)
                           : std::is_sorted(peer.allowed_ips.begin(), peer.allowed_ips.end()) &&
                                 joinedRoutes(peer.allowed_ips) == joinedRoutes(routes);
    if (settled) continue;
    // A failed command is retried by the next pass.
    (void)command(ctx, cfg_.WireGuardBinary,
                  {"set", interfaceName, "peer", peer.public_key, "allowed-ips", joinedRoutes(routes),
                   "persistent-keepalive", std::to_string(peerKeepalive(peer))});
  }
}

base::Status Agent::ReconcilePaths(const base::ContextPtr& ctx, const std::vector<NetworkDesired>& desired) {
  for (const auto& network : desired) {
    if (ctx->done()) return base::fail(ctx->errOrCancelled());
    auto r = ledger_.find(network.network_domain_id);
    if (!r || !takesAdaptivePass(*r, network)) continue;  // left to the next sync
    std::string device = deviceName(*r, network);
    if (device.empty()) continue;
    // Reading needs no lock; the check and the writes must not straddle a sync's step.
    auto seen = readPeers(ctx, device);
    auto held = interfaces_.hold(device);
    // A sync may have applied or removed this network meanwhile; wg set
    // would bring back a peer it removed.
    r = ledger_.find(network.network_domain_id);
    if (!r || !takesAdaptivePass(*r, network) || deviceName(*r, network) != device) continue;
    if (auto adapted = adaptPeerPaths(ctx, device, network, seen); !adapted) return adapted;
  }
  return {};
}

std::vector<NetworkPeerPathObservation> Agent::peerPaths(const base::ContextPtr& ctx,
                                                         const std::string& interfaceName) {
  auto handshakes = latestHandshakes(ctx, interfaceName);
  auto endpoints = peerEndpoints(ctx, interfaceName);
  return peerPathsFrom(handshakes, endpoints, now());
}

std::vector<NetworkPeerPathObservation> Agent::peerPathsFrom(
    const handshakeMap& handshakes, const std::vector<NetworkPeerEndpointObservation>& endpoints,
    const base::Time& now) const {
  const base::Duration freshness = rotator_.timing().freshness;
  bool anyFresh = std::any_of(handshakes.begin(), handshakes.end(),
                              [&](const auto& entry) { return isFresh(entry.second, now, freshness); });
  std::vector<NetworkPeerPathObservation> paths;
  paths.reserve(handshakes.size());
  // The handshake map is ordered by public key, so the list is too.
  for (const auto& [key, handshake] : handshakes) {
    NetworkPeerPathObservation path;
    path.public_key = key;
    // The endpoints are sorted by public key.
    auto endpoint = std::lower_bound(endpoints.begin(), endpoints.end(), key,
                                     [](const auto& e, const std::string& k) { return e.public_key < k; });
    if (endpoint != endpoints.end() && endpoint->public_key == key) path.endpoint = endpoint->endpoint;
    path.mode = "unreachable";
    bool sticky = false;
    if (auto probe = rotator_.view(key)) {
      path.candidates_tried = probe->candidateIndex + 1;
      sticky = probe->stickyHostRoute;
    }
    path.handshake_age_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.sub(handshake)).count();
    if (isFresh(handshake, now, freshness)) {
      path.mode = kPathDirect;
    } else if (!sticky && anyFresh) {
      path.mode = kPathRelay;
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace networkagent
