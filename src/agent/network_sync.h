// The network agent as the run loop drives it: created at start when
// --network-agent is set, synchronised with the Manager after every
// successful heartbeat, and adapting its paths from a local loop between syncs.
#pragma once

#include <memory>
#include <vector>

#include "agent/config.h"
#include "agent/live_status.h"
#include "agent/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "networkagent/agent.h"

namespace agent {

using desiredNetworkList = std::shared_ptr<const std::vector<networkagent::NetworkDesired>>;

// The desired networks of the last successful sync, null before the first.
// A published list is never modified, so readers on other threads may keep it.
desiredNetworkList latestDesiredNetworks();

// The agent's settings from the command line; fails on a missing tool or an
// unreadable ledger.
base::Result<std::shared_ptr<networkagent::Agent>> newNetworkAgent(const config& cfg);

// Reports keys and observations, receives the whole desired set, publishes
// it and converges to it.
base::Status synchronizeNetworks(const base::ContextPtr& ctx, networkagent::Agent& network, const config& cfg,
                                 const agentState& state);

// The peers of the networks the agent adapts, as the live status shows them.
std::vector<liveStatus::networkPart> networkStatusOf(const networkagent::Agent& network);

// Starts the direct-path loop over the published networks the first time in
// the life of the process; later calls do nothing, whatever their arguments.
// An interval below 1 ns means 4 s. Each pass hands its peers to `status`.
void startNetworkPathLoop(const base::ContextPtr& ctx, std::shared_ptr<networkagent::Agent> network,
                          base::Duration interval, std::shared_ptr<liveStatusBoard> status);

}  // namespace agent
