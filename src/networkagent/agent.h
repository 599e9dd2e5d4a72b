// The network agent: one WireGuard key pair and one ledger record per
// network domain, converged towards the Manager's desired networks at every
// network sync. Reconcile, PublicKeys and ObservationsWithContext run on the
// run-loop thread; the ledger is guarded for readers on other threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/proc.h"
#include "base/timeutil.h"
#include "networkagent/config.h"
#include "networkagent/ledger.h"
#include "networkagent/records.h"
#include "networkagent/rotation.h"
#include "networkagent/wg_output.h"

namespace networkagent {

inline constexpr size_t kToolOutputCap = 131072;

// The agent's edges to the host, replaceable in tests.
struct hostSeams {
  std::shared_ptr<base::proc::Runner> runner;  // null: run the real programs
  std::function<base::Time()> now;             // null: the system clock
  base::Duration toolTimeLimit = std::chrono::seconds(30);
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

  // The steps below are the agent's own; they are open for its tests. The
  // apply steps update the record in place, also when they fail.
  base::Status applyNetwork(const base::ContextPtr& ctx, const NetworkDesired& desired, record& r);
  base::Status removeNetwork(const base::ContextPtr& ctx, const record& r, const NetworkDesired& desired);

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

  const Config& config() const { return cfg_; }

 private:
  base::Status reconcileOne(const base::ContextPtr& ctx, const NetworkDesired& desired);
  base::Status saveLedgerNow() const;
  base::Time now() const;

  Config cfg_;
  networkLedger ledger_;
  endpointRotator rotator_;
  hostSeams seams_;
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
