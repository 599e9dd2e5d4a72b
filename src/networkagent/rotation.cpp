/*
 * Chooses the endpoint to hand to WireGuard for a peer from the age of its latest handshake.
 * decide() builds the candidate list, updates the peer's probe and then branches: a fresh
 * handshake locks or follows the working endpoint, a stale one walks the candidates with a probe
 * window and a back-off after a full pass. Probes are keyed by public key and live until forget()
 * drops them. Separately, adaptiveAllowedIPsAt turns the resulting direct and keepRoutes flags
 * into the routes a peer gets.
 */
#include "networkagent/rotation.h"

#include <algorithm>

#include "base/netip.h"

namespace networkagent {
namespace {

// Matches by address, unlike containsEndpoint and nextIndex, which compare text, because WireGuard
// may spell an endpoint differently from the candidate list.
std::optional<size_t> indexOf(const std::vector<std::string>& list, const std::string& endpoint) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (sameEndpoint(list[i], endpoint)) return i;
  }
  return std::nullopt;
}

}  // namespace

bool isFresh(const base::Time& handshake, const base::Time& now, base::Duration limit) {
  // A zero time means no handshake yet and must not be measured as an age.
  return !handshake.isZero() && now.sub(handshake) <= limit;
}

std::vector<std::string> peerCandidates(const NetworkPeerDesired& peer) {
  std::vector<std::string> list;
  list.reserve(1 + peer.endpoint_candidates.size());
  if (!peer.endpoint.empty()) list.push_back(peer.endpoint);
  for (const auto& candidate : peer.endpoint_candidates) {
    if (!candidate.empty() && !containsEndpoint(list, candidate)) list.push_back(candidate);
  }
  return list;
}

bool containsEndpoint(const std::vector<std::string>& list, const std::string& endpoint) {
  return std::find(list.begin(), list.end(), endpoint) != list.end();
}

size_t nextIndex(const std::vector<std::string>& list, const std::string& endpoint) {
  auto found = std::find(list.begin(), list.end(), endpoint);
  if (found == list.end()) return 0;
  size_t next = static_cast<size_t>(found - list.begin()) + 1;
  return next == list.size() ? 0 : next;
}

bool sameEndpoint(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto splitA = base::netip::splitHostPort(a);
  auto splitB = base::netip::splitHostPort(b);
  // Text that does not split into host and port can match only by the exact comparison above.
  if (!splitA || !splitB || splitA->port != splitB->port) return false;
  auto addrA = base::netip::Addr::parse(splitA->host);
  auto addrB = base::netip::Addr::parse(splitB->host);
  return addrA && addrB && addrA->unmap() == addrB->unmap();
}

endpointDecision endpointRotator::decide(const base::Time& latestHandshake, const base::Time& now,
                                         const NetworkPeerDesired& peer, const std::string& observed) {
  auto candidates = peerCandidates(peer);
  bool fresh = isFresh(latestHandshake, now, timing_.freshness);
  // Returns before a probe is created, so view() finds nothing for a peer that has had no
  // candidates, and keepRoutes is false even with a fresh handshake.
  if (candidates.empty()) return {{}, fresh, false};

  std::lock_guard lock(mu_);
  auto [at, created] = probes_.try_emplace(peer.public_key);
  peerProbe& probe = at->second;
  if (created) probe.probeStartedAt = now;
  // A new probe's lastHandshake is zero, so the first handshake seen counts as an advance.
  bool advanced = latestHandshake.after(probe.lastHandshake);
  if (advanced) probe.lastHandshake = latestHandshake;

  if (fresh) {
    // Records the time of this decision, not of the handshake. With a handshake at 15 last seen
    // fresh at 165, the 45 s sticky window runs to 210.
    probe.lastDirectAt = now;
    probe.stickyHostRoute = true;
    // If the path worked before any probing, currentEndpoint is empty and so the lock stays empty
    // too.
    if (probe.lockedEndpoint.empty() || (advanced && !probe.currentEndpoint.empty())) {
      probe.lockedEndpoint = probe.currentEndpoint;
    }
    return decideFresh(probe, candidates, observed);
  }
  return decideStale(probe, candidates, now);
}

// Runs with mu_ already held by decide(), as does decideStale; std::mutex is not recursive, so
// neither may lock it again.
endpointDecision endpointRotator::decideFresh(peerProbe& probe, const std::vector<std::string>& candidates,
                                              const std::string& observed) {
  if (!observed.empty() && !probe.currentEndpoint.empty() && !sameEndpoint(observed, probe.currentEndpoint)) {
    // The peer reached us from elsewhere and WireGuard followed it; handing
    // the prober's candidate back would undo a path that works.
    if (auto i = indexOf(candidates, observed)) {
      probe.candidateIndex = static_cast<int64_t>(*i);
      // Takes the candidate's own spelling, not WireGuard's, so that later text lookups in the
      // list find it.
      probe.currentEndpoint = candidates[*i];
      probe.lockedEndpoint = probe.currentEndpoint;
      return {probe.lockedEndpoint, true, true};
    }
    // Undoes a lock decide() may have just taken on the prober's candidate. currentEndpoint stays,
    // so a later fresh call without an observed endpoint can lock it again.
    probe.lockedEndpoint.clear();
    return {{}, true, true};
  }
  if (!probe.lockedEndpoint.empty() && containsEndpoint(candidates, probe.lockedEndpoint)) {
    return {probe.lockedEndpoint, true, true};
  }
  // Empty until the prober has chosen one: a path that works without
  // probing is left alone.
  probe.lockedEndpoint.clear();
  return {probe.currentEndpoint, true, true};
}

endpointDecision endpointRotator::decideStale(peerProbe& probe, const std::vector<std::string>& candidates,
                                              const base::Time& now) {
  bool sticky = !probe.lastDirectAt.isZero() && now.sub(probe.lastDirectAt) <= timing_.stickyWindow;
  probe.stickyHostRoute = sticky;
  // Each move restarts the probe window, even when it lands on the same candidate.
  auto moveTo = [&](size_t i) -> endpointDecision {
    probe.candidateIndex = static_cast<int64_t>(i);
    probe.probeStartedAt = now;
    probe.currentEndpoint = candidates[i];
    return {probe.currentEndpoint, false, sticky};
  };

  if (!probe.lockedEndpoint.empty()) {
    // A locked path went stale: try its successor at once.
    probe.lockedEndpoint.clear();
    // Skips both waits below and records no exhaustion, even on a wrap. With A and B listed and B
    // locked, this moves to A, which then gets only the normal probe window.
    return moveTo(nextIndex(candidates, probe.currentEndpoint));
  }
  // Tested before the probe window because it outlasts it: after a wrap at 24 the first candidate
  // is held until 84, not 36.
  if (!probe.exhaustedAt.isZero() && now.sub(probe.exhaustedAt) < timing_.exhaustionBackoff) {
    return {probe.currentEndpoint, false, sticky};
  }
  if (!probe.currentEndpoint.empty() && now.sub(probe.probeStartedAt) < timing_.probeWindow) {
    return {probe.currentEndpoint, false, sticky};
  }
  // Handled apart because nextIndex would also give 0 for an empty endpoint, and the first probe
  // would then start a back-off.
  if (probe.currentEndpoint.empty()) return moveTo(0);
  size_t i = nextIndex(candidates, probe.currentEndpoint);
  // Index 0: the list was run through, or the current endpoint is no longer a candidate.
  if (i == 0) probe.exhaustedAt = now;
  return moveTo(i);
}

void endpointRotator::forget(const std::set<std::string>& keys) {
  std::lock_guard lock(mu_);
  // Networks share probes, so the set must hold the keys of all of them; a key left out loses its
  // lock and its back-off.
  std::erase_if(probes_, [&](const auto& entry) { return !keys.contains(entry.first); });
}

std::optional<probeView> endpointRotator::view(const std::string& publicKey) const {
  std::lock_guard lock(mu_);
  auto found = probes_.find(publicKey);
  if (found == probes_.end()) return std::nullopt;
  return probeView{found->second.candidateIndex, found->second.stickyHostRoute};
}

endpointRotator newEndpointRotator() { return endpointRotator{}; }

std::vector<std::string> adaptiveAllowedIPsAt(const NetworkDesired& desired, const NetworkPeerDesired& peer,
                                              bool direct, bool keepRoutes) {
  // All four conditions must hold. A stale "direct" peer in a network with a primary relay still
  // keeps its routes while the sticky window lasts, and a peer with path "relay" is not affected.
  if (!desired.primary_relay_attachment_id.empty() && peer.path == "direct" && !direct && !keepRoutes) return {};
  return peer.allowed_ips;
}

}  // namespace networkagent
