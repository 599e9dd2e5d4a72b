// The network agent as the run loop drives it: created at start when
// --network-agent is set, synchronised with the Manager after every
// successful heartbeat.
#pragma once

#include <memory>
#include <vector>

#include "agent/config.h"
#include "agent/state.h"
#include "base/context.h"
#include "base/error.h"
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

}  // namespace agent
