// The network agent: one WireGuard key pair and one ledger record per
// network domain, converged towards the Manager's desired networks at every
// network sync. Reconcile, PublicKeys and ObservationsWithContext run on the
// run-loop thread; ReconcilePaths runs on the path loop's. The ledger, the
// rotator and the relay selector each carry their own lock; a lock per
// interface keeps a sync's step and a path pass on it apart.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/proc.h"
#include "base/timeutil.h"
#include "hoststats/linux_host.h"
#include "networkagent/config.h"
#include "networkagent/interface_locks.h"
#include "networkagent/ledger.h"
#include "networkagent/records.h"
#include "networkagent/relay_selector.h"
#include "networkagent/rotation.h"
#include "networkagent/wg_output.h"

namespace networkagent {

inline constexpr size_t kToolOutputCap = 131072;
// A dump of every interface: some 40,000 peers.
inline constexpr size_t kDumpOutputCap = 8 << 20;

// The agent's edges to the host, replaceable in tests.
struct hostSeams {
  std::shared_ptr<base::proc::Runner> runner;  // null: run the real programs
  std::function<base::Time()> now;             // null: the system clock
  base::Duration toolTimeLimit = std::chrono::seconds(30);
  pathTiming timing;                          // the windows of probing and failover
  hoststats::InterfaceLister listInterfaces;  // null: the kernel's interface list
};

// What WireGuard shows of an interface's peers at one moment.
struct peerSnapshot {
  handshakeMap handshakes;
  // Current endpoints by public key; kept only when some handshake is
  // fresh, because only a working path may be locked.
  std::map<std::string, std::string> endpoints;
  // Everything the interface holds, by public key; nothing when it could
  // not be read, and then every write is made.
  std::optional<std::map<std::string, shownPeer>> held;
  base::Time now;
};

// One reading of every interface, taken outside their locks and shared by
// the passes that follow it for as long as no holder changed the interface.
struct interfacesReading {
  bool taken = false;
  std::optional<std::map<std::string, shownInterface>> interfaces;  // nothing when wg could not be read
  std::map<std::string, uint64_t> changesBefore;                    // noted before the read
  base::Time at;
};

// One peer as the last pass over its interface read it; the path by the
// rule the Manager's peer paths use.
struct peerPathView {
  std::string public_key;
  std::string path;  // "direct", "relay" or "unreachable"
  std::string endpoint;
  base::Time latestHandshake;  // zero when none was completed
};

struct networkPathView {
  std::string domain;
  std::string interfaceName;
  std::vector<peerPathView> peers;  // by public key
};

class Agent {
 public:
  Agent(Config cfg, recordMap records, hostSeams seams);

  // Domain id to public key of every record that is not "deleted" and has one.
  std::map<std::string, std::string> PublicKeys() const;
  // One observation per record, by domain id.
  std::vector<NetworkObservation> ObservationsWithContext(const base::ContextPtr& ctx);
  // Converges every desired network in order; only key, digest and ledger
  // save failures end it early. One network's failure becomes its status.
  base::Status Reconcile(const base::ContextPtr& ctx, const std::vector<NetworkDesired>& desired);
  // The adaptive pass over every "ready" network with adaptive paths, in
  // order; the first failure ends it. Never talks to the Manager.
  base::Status ReconcilePaths(const base::ContextPtr& ctx, const std::vector<NetworkDesired>& desired);

  // The steps below are the agent's own; they are open for its tests. The
  // apply steps update the record in place, also when they fail.
  base::Status applyNetwork(const base::ContextPtr& ctx, const NetworkDesired& desired, record& r);
  base::Status removeNetwork(const base::ContextPtr& ctx, const record& r, const NetworkDesired& desired);
  // Removes the interface the record names when the desired one differs: it
  // is this agent's own, the ledger recorded it.
  base::Status retireRecordedDevice(const base::ContextPtr& ctx, const NetworkDesired& desired, record& r);

  // Runs a host program under the tool time limit with output combined and
  // capped; a failure reads "%s %s failed: %w: %s".
  base::Result<std::string> command(const base::ContextPtr& ctx, const std::string& program,
                                    const std::vector<std::string>& args);
  base::Status applyNetworkLinux(const base::ContextPtr& ctx, const NetworkDesired& desired, record& r);
  base::Status removeNetworkLinux(const base::ContextPtr& ctx, const std::string& interfaceName, int64_t listenPort);
  base::Status configureWireGuard(const base::ContextPtr& ctx, const std::string& interfaceName,
                                  const std::string& privateKey, const NetworkDesired& desired);
  handshakeMap latestHandshakes(const base::ContextPtr& ctx, const std::string& interfaceName);
  std::vector<NetworkPeerEndpointObservation> peerEndpoints(const base::ContextPtr& ctx,
                                                            const std::string& interfaceName);

  // Relay failover, then the rotator's decision for every "direct" peer;
  // what differs from the interface is written with one wg set.
  base::Status reconcileAdaptivePeerPaths(const base::ContextPtr& ctx, const std::string& interfaceName,
                                          const NetworkDesired& desired);
  // Moves the domain's subnets to the relay the selector picks: the
  // "peer K allowed-ips ..." clauses of the relays whose routes differ.
  std::vector<std::string> relayFailover(const NetworkDesired& desired, const peerSnapshot& seen);
  // Path mode of every peer that ever completed a handshake, by public key.
  std::vector<NetworkPeerPathObservation> peerPaths(const base::ContextPtr& ctx, const std::string& interfaceName);

  // The peers of every network the last adaptive passes read, by domain id;
  // networks without adaptive paths are not read, so not listed.
  std::vector<networkPathView> PathViews() const;

  const Config& config() const { return cfg_; }
  relaySelector& relays() { return relays_; }

 private:
  base::Status reconcileOne(const base::ContextPtr& ctx, const NetworkDesired& desired, interfacesReading& reading);
  // Locks the recorded and the desired interface for one network's step.
  std::vector<interfaceHold> holdInterfaces(const record& r, const NetworkDesired& desired);
  // The adaptive pass, the removal or the apply, as the record calls for.
  void convergeRecord(const base::ContextPtr& ctx, const NetworkDesired& desired, const std::string& digest,
                      record& r, interfacesReading& reading);
  // The adaptive pass's changes after its reading of the interface; a
  // write is reported to `hold` before it is made.
  base::Status adaptPeerPaths(const base::ContextPtr& ctx, const std::string& interfaceName,
                              const NetworkDesired& desired, const peerSnapshot& seen, interfaceHold* hold);

  // "wg show ... dump" on standard output alone (it carries private keys, so
  // neither it nor an error of wg goes into any message); nothing when wg
  // fails or prints more than the cap.
  std::optional<std::string> readDump(const base::ContextPtr& ctx, const std::string& which);
  // Through the interface's userspace control socket when one serves it,
  // else "wg show IF dump".
  std::optional<shownInterface> readInterface(const base::ContextPtr& ctx, const std::string& interfaceName);
  // DIR/IF.sock of RuntimeDir when a userspace WireGuard serves the interface.
  std::optional<std::string> userspaceSocket(const std::string& interfaceName) const;
  // "wg set IF ...": through the control socket when it speaks every word,
  // else by running wg; a failure reads as command's.
  base::Status setWireGuard(const base::ContextPtr& ctx, const std::vector<std::string>& args);
  // Nothing when no socket serves the interface or it cannot say the words.
  std::optional<base::Status> setThroughSocket(const base::ContextPtr& ctx, const std::vector<std::string>& args);
  void takeReading(const base::ContextPtr& ctx, interfacesReading& reading);
  // Under the interface's lock: the shared reading while nothing overtook
  // it, else a reading of the interface alone.
  peerSnapshot snapshotFor(const base::ContextPtr& ctx, interfacesReading& reading,
                           const std::string& interfaceName);
  peerSnapshot readPeers(const base::ContextPtr& ctx, const std::string& interfaceName);
  peerSnapshot snapshotOf(const shownInterface* shown, const base::Time& now) const;
  // The rotator's decision for one peer as "peer K ..." words.
  // With `onlyWhenDiffering`, nothing when the interface holds it already.
  std::vector<std::string> peerClause(const NetworkDesired& desired, const NetworkPeerDesired& peer,
                                      const peerSnapshot& seen, bool onlyWhenDiffering);
  // The rotator's decision for one peer, applied with one wg set.
  base::Status setPeer(const base::ContextPtr& ctx, const std::string& interfaceName, const NetworkDesired& desired,
                       const NetworkPeerDesired& peer, const peerSnapshot& seen);
  std::vector<NetworkPeerPathObservation> peerPathsFrom(const handshakeMap& handshakes,
                                                        const std::vector<NetworkPeerEndpointObservation>& endpoints,
                                                        const base::Time& now) const;
  // The path of one peer: direct on its own fresh handshake, relay while
  // another peer's is fresh and no sticky host route keeps it, else unreachable.
  std::string_view pathOf(const std::string& publicKey, const base::Time& handshake, const base::Time& now,
                          bool anyFresh) const;
  void notePathView(const std::string& domain, const std::string& interfaceName, const peerSnapshot& seen);
  // Forgets the views of every other network.
  void keepPathViews(const std::set<std::string>& domains);
  base::Status saveLedgerNow() const;
  base::Time now() const;

  Config cfg_;
  networkLedger ledger_;
  endpointRotator rotator_;
  relaySelector relays_;
  // Apply, removal and adaptive pass of one interface never overlap.
  interfaceLocks interfaces_;
  hostSeams seams_;
  mutable std::mutex pathViewsMutex_;  // the run loop and the path loop both note views
  std::map<std::string, networkPathView> pathViews_;
};

// Normalises the settings, requires the tools and loads the ledger.
base::Result<std::unique_ptr<Agent>> New(Config cfg, hostSeams seams = {});

// SHA-256 of the compact JSON of the desired network, as 64 hex digits.
base::Result<std::string> desiredDigest(const NetworkDesired& desired);
// The record's device when it names one, else the desired interface.
std::string deviceName(const record& r, const NetworkDesired& desired);
// A primary relay, and either several relays or a peer that wants a direct path.
bool hasAdaptivePaths(const NetworkDesired& desired);

}  // namespace networkagent
