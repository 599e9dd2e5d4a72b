// The adaptive pass: between full applies, peers move between direct
// endpoints and the relay, and the domain's subnets follow the healthy relay.
// It runs from the sync (unchanged networks) and from the path loop.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <set>

#include "networkagent/agent.h"

namespace networkagent {
namespace {

constexpr std::string_view kPathDirect = "direct";
constexpr std::string_view kPathRelay = "relay";
constexpr std::string_view kPathUnreachable = "unreachable";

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
// for its apply, a stale or refused one never reaches the host. The digest
// is made at the first call and kept for the check under the lock.
bool isApplied(const record& r, const NetworkDesired& desired, std::optional<std::string>& digest) {
  if (desired.desired_state != "present" || r.applied_generation != desired.generation) return false;
  if (!digest) {
    auto made = desiredDigest(desired);
    if (!made) return false;
    digest = std::move(*made);
  }
  return *digest == r.desired_digest;
}

bool takesAdaptivePass(const record& r, const NetworkDesired& desired, std::optional<std::string>& digest) {
  return r.status == "ready" && hasAdaptivePaths(desired) && isApplied(r, desired, digest);
}

}  // namespace

void Agent::takeReading(const base::ContextPtr& ctx, interfacesReading& reading) {
  reading.taken = true;
  reading.changesBefore = interfaces_.allChanges();
  if (auto dump = readDump(ctx, "all")) reading.interfaces = ParseWireGuardDump(*dump);
  reading.at = now();
}

peerSnapshot Agent::snapshotFor(const base::ContextPtr& ctx, interfacesReading& reading,
                                const std::string& interfaceName) {
  if (reading.interfaces) {
    auto shown = reading.interfaces->find(interfaceName);
    auto noted = reading.changesBefore.find(interfaceName);
    uint64_t before = noted == reading.changesBefore.end() ? 0 : noted->second;
    if (shown != reading.interfaces->end() && interfaces_.changes(interfaceName) == before) {
      return snapshotOf(&shown->second, reading.at);
    }
  }
  // Missing from the dump, unreadable, or changed since: what it holds now.
  return readPeers(ctx, interfaceName);
}

peerSnapshot Agent::readPeers(const base::ContextPtr& ctx, const std::string& interfaceName) {
  auto shown = readInterface(ctx, interfaceName);
  return snapshotOf(shown ? &*shown : nullptr, now());
}

peerSnapshot Agent::snapshotOf(const shownInterface* shown, const base::Time& now) const {
  peerSnapshot seen;
  seen.now = now;
  if (!shown) return seen;
  seen.held = shown->peers;
  seen.handshakes = handshakesOf(*shown);
  bool anyFresh = std::any_of(seen.handshakes.begin(), seen.handshakes.end(), [&](const auto& entry) {
    return isFresh(entry.second, seen.now, rotator_.timing().freshness);
  });
  if (anyFresh) {
    for (auto& endpoint : endpointsOf(*shown)) {
      seen.endpoints.try_emplace(std::move(endpoint.public_key), std::move(endpoint.endpoint));
    }
  }
  return seen;
}

base::Status Agent::reconcileAdaptivePeerPaths(const base::ContextPtr& ctx, const std::string& interfaceName,
                                               const NetworkDesired& desired) {
  return adaptPeerPaths(ctx, interfaceName, desired, readPeers(ctx, interfaceName), nullptr);
}

base::Status Agent::adaptPeerPaths(const base::ContextPtr& ctx, const std::string& interfaceName,
                                   const NetworkDesired& desired, const peerSnapshot& seen, interfaceHold* hold) {
  std::vector<std::string> args = {"set", interfaceName};
  auto relays = relayFailover(desired, seen);
  args.insert(args.end(), relays.begin(), relays.end());
  bool directChanges = false;
  for (const auto& peer : desired.peers) {
    if (peer.path != kPathDirect) continue;
    auto clause = peerClause(desired, peer, seen, true);
    directChanges = directChanges || !clause.empty();
    args.insert(args.end(), clause.begin(), clause.end());
  }
  if (args.size() == 2) return {};  // the interface holds it all
  if (hold) hold->changed();
  auto set = setWireGuard(ctx, args);
  // A relay's routes alone are retried by the next pass.
  if (!set && directChanges) return base::fail(set.error());
  return {};
}

std::vector<std::string> Agent::relayFailover(const NetworkDesired& desired, const peerSnapshot& seen) {
  if (desired.relay_order.empty()) return {};
  std::map<std::string, relayHealth> health;
  for (const auto& peer : desired.peers) {
    if (peer.path != kPathRelay) continue;
    auto handshake = seen.handshakes.find(peer.public_key);
    bool fresh =
        handshake != seen.handshakes.end() && isFresh(handshake->second, seen.now, rotator_.timing().freshness);
    health[peer.attachment_id] = {peer.attachment_id, fresh};
  }
  std::string active = relays_.decide(desired.relay_order, health, seen.now, desired.network_domain_id);

  // What the interface holds, not what was desired: after a switch back the
  // primary may hold only its host routes while the desired state already
  // gives it the subnets.
  std::vector<std::string> clauses;
  for (const auto& peer : desired.peers) {
    if (peer.path != kPathRelay) continue;
    auto routes = relayRoutes(desired, peer, active);
    // Unreadable, or not yet on the interface: judged by the desired state.
    const shownPeer* current = nullptr;
    if (seen.held) {
      if (auto found = seen.held->find(peer.public_key); found != seen.held->end()) current = &found->second;
    }
    bool settled = current ? current->allowedIPs == routeSet(routes)
                           : std::is_sorted(peer.allowed_ips.begin(), peer.allowed_ips.end()) &&
                                 joinedRoutes(peer.allowed_ips) == joinedRoutes(routes);
    if (settled) continue;
    clauses.insert(clauses.end(), {"peer", peer.public_key, "allowed-ips", joinedRoutes(routes),
                                   "persistent-keepalive", std::to_string(peerKeepalive(peer))});
  }
  return clauses;
}

base::Status Agent::ReconcilePaths(const base::ContextPtr& ctx, const std::vector<NetworkDesired>& desired) {
  // One reading of every interface per pass, at the first network that takes it.
  interfacesReading reading;
  std::set<std::string> seenNetworks;
  for (const auto& network : desired) {
    if (ctx->done()) return base::fail(ctx->errOrCancelled());
    auto r = ledger_.find(network.network_domain_id);
    std::optional<std::string> digest;
    if (!r || !takesAdaptivePass(*r, network, digest)) continue;  // left to the next sync
    std::string device = deviceName(*r, network);
    if (device.empty()) continue;
    // Reading needs no lock; the check, the comparison and the writes must
    // not straddle a sync's step.
    if (!reading.taken && !userspaceSocket(device)) takeReading(ctx, reading);
    auto held = interfaces_.hold(device);
    // A sync may have applied or removed this network meanwhile; wg set
    // would bring back a peer it removed.
    r = ledger_.find(network.network_domain_id);
    if (!r || !takesAdaptivePass(*r, network, digest) || deviceName(*r, network) != device) continue;
    auto seen = snapshotFor(ctx, reading, device);
    notePathView(network.network_domain_id, device, seen);
    seenNetworks.insert(network.network_domain_id);
    if (auto adapted = adaptPeerPaths(ctx, device, network, seen, &held); !adapted) return adapted;
  }
  // A network that no longer takes the pass would show peers as they were.
  keepPathViews(seenNetworks);
  return {};
}

std::vector<NetworkPeerPathObservation> Agent::peerPaths(const base::ContextPtr& ctx,
                                                         const std::string& interfaceName) {
  auto shown = readInterface(ctx, interfaceName).value_or(shownInterface{});
  return peerPathsFrom(handshakesOf(shown), endpointsOf(shown), now());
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
    if (auto probe = rotator_.view(key)) path.candidates_tried = probe->candidateIndex + 1;
    path.handshake_age_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.sub(handshake)).count();
    path.mode = pathOf(key, handshake, now, anyFresh);
    paths.push_back(std::move(path));
  }
  return paths;
}

std::string_view Agent::pathOf(const std::string& publicKey, const base::Time& handshake, const base::Time& now,
                               bool anyFresh) const {
  if (!handshake.isZero() && isFresh(handshake, now, rotator_.timing().freshness)) return kPathDirect;
  auto probe = rotator_.view(publicKey);
  bool sticky = probe && probe->stickyHostRoute;
  return !sticky && anyFresh ? kPathRelay : kPathUnreachable;
}

void Agent::notePathView(const std::string& domain, const std::string& interfaceName, const peerSnapshot& seen) {
  networkPathView view{domain, interfaceName, {}};
  bool anyFresh = std::any_of(seen.handshakes.begin(), seen.handshakes.end(), [&](const auto& entry) {
    return isFresh(entry.second, seen.now, rotator_.timing().freshness);
  });
  // Every peer the interface holds; only those with a handshake when it could not be read.
  std::map<std::string, shownPeer> peers;
  if (seen.held) {
    peers = *seen.held;
  } else {
    for (const auto& [key, handshake] : seen.handshakes) peers[key].latestHandshake = handshake;
  }
  for (const auto& [key, peer] : peers) {
    auto handshake = seen.handshakes.find(key);
    base::Time at = handshake == seen.handshakes.end() ? base::Time{} : handshake->second;
    view.peers.push_back({key, std::string(pathOf(key, at, seen.now, anyFresh)), peer.endpoint, at});
  }
  std::lock_guard lock(pathViewsMutex_);
  pathViews_[domain] = std::move(view);
}

void Agent::keepPathViews(const std::set<std::string>& wanted) {
  std::lock_guard lock(pathViewsMutex_);
  std::erase_if(pathViews_, [&](const auto& entry) { return !wanted.contains(entry.first); });
}

std::vector<networkPathView> Agent::PathViews() const {
  std::lock_guard lock(pathViewsMutex_);
  std::vector<networkPathView> views;
  views.reserve(pathViews_.size());
  for (const auto& [domain, view] : pathViews_) views.push_back(view);
  return views;
}

}  // namespace networkagent
