// Which endpoint each peer is handed, and whether it keeps its routes. The
// rotator hunts for a working direct endpoint among a peer's candidates,
// judging each by WireGuard's latest handshake, and locks on to one that
// works.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/timeutil.h"
#include "networkagent/records.h"

namespace networkagent {

// The windows of path probing and relay failover. Tests shorten them; the
// agent's own construction always takes these defaults.
struct pathTiming {
  base::Duration freshness = std::chrono::seconds(150);
  base::Duration probeWindow = std::chrono::seconds(12);
  base::Duration exhaustionBackoff = std::chrono::seconds(60);
  base::Duration stickyWindow = std::chrono::seconds(45);
  base::Duration relayHoldDown = std::chrono::seconds(60);
};

// A handshake is fresh when it is set and at most `limit` (150 seconds) old.
bool isFresh(const base::Time& handshake, const base::Time& now,
             base::Duration limit = std::chrono::seconds(150));

struct endpointDecision {
  std::string endpoint;  // empty: WireGuard keeps the endpoint it has
  bool direct = false;   // the peer's handshake is fresh
  bool keepRoutes = false;
};

// What the path report needs of a probe.
struct probeView {
  int64_t candidateIndex = 0;
  bool stickyHostRoute = false;
};

struct peerProbe {
  int64_t candidateIndex = 0;
  std::string currentEndpoint;  // handed to WireGuard by the prober; empty before the first advance
  base::Time probeStartedAt;
  std::string lockedEndpoint;  // the endpoint that carried a working path
  base::Time lastHandshake;
  base::Time exhaustedAt;  // when the list was last run through
  base::Time lastDirectAt;
  bool stickyHostRoute = false;
};

// One per agent, shared by all networks: the same public key in two networks
// shares one probe. Every call is atomic under the rotator's own lock.
class endpointRotator {
 public:
  explicit endpointRotator(pathTiming timing = {}) : timing_(timing) {}

  // `observed` is WireGuard's current endpoint for the peer, empty when not
  // known. A fresh handshake that WireGuard took from another address than
  // the prober's candidate did not come through that candidate, so the
  // candidate is not locked.
  endpointDecision decide(const base::Time& latestHandshake, const base::Time& now, const NetworkPeerDesired& peer,
                          const std::string& observed = {});
  // Drops the probe of every peer whose key is not in the set.
  void forget(const std::set<std::string>& keys);
  std::optional<probeView> view(const std::string& publicKey) const;

  const pathTiming& timing() const { return timing_; }

 private:
  endpointDecision decideFresh(peerProbe& probe, const std::vector<std::string>& candidates,
                               const std::string& observed);
  endpointDecision decideStale(peerProbe& probe, const std::vector<std::string>& candidates, const base::Time& now);

  pathTiming timing_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, peerProbe> probes_;
};

endpointRotator newEndpointRotator();

// The "endpoint", then each non-empty "endpoint_candidates" entry not yet
// listed, in order.
std::vector<std::string> peerCandidates(const NetworkPeerDesired& peer);
bool containsEndpoint(const std::vector<std::string>& list, const std::string& endpoint);
// The index after the endpoint's, wrapping to 0; 0 when it is not listed.
size_t nextIndex(const std::vector<std::string>& list, const std::string& endpoint);
// The same host and port: address literals are compared as addresses (so
// WireGuard's spelling of an IPv6 endpoint matches the Manager's), names as text.
bool sameEndpoint(const std::string& a, const std::string& b);

// The peer's allowed IPs, or none for a direct peer of a relayed network
// while it has no working path and no reason to keep its routes.
std::vector<std::string> adaptiveAllowedIPsAt(const NetworkDesired& desired, const NetworkPeerDesired& peer,
                                              bool direct, bool keepRoutes);

}  // namespace networkagent
