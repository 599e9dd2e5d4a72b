// The doctor's checks, grouped by what they look at. Each returns its
// verdicts in the order they are printed.
#pragma once

#include <optional>
#include <vector>

#include "agent/config.h"
#include "agent/state.h"
#include "agentctl/doctor.h"

namespace agentctl {

checkResult okCheck(std::string name, std::string detail);
checkResult warnCheck(std::string name, std::string detail, std::string nextStep = {});
checkResult failCheck(std::string name, std::string detail, std::string nextStep);

// Root, the state directory and file, enrollment, the Manager CA and the
// client certificate. `state` is the state file when it could be read.
std::vector<checkResult> checkIdentity(const agent::config& cfg, const doctorHost& host,
                                       std::optional<agent::agentState>& state);

// Name resolution, TCP (or the proxy tunnel), the TLS handshake and the
// clock against the Manager's Date header.
std::vector<checkResult> checkManager(const agent::config& cfg, const doctorHost& host,
                                      const std::optional<agent::agentState>& state);

// Docker with the executor; the WireGuard tools and forwarding with the
// network agent.
std::vector<checkResult> checkHostPrograms(const agent::config& cfg, const doctorHost& host);

// The storage gateway's port and the free space under the node root.
std::vector<checkResult> checkStorage(const agent::config& cfg, const doctorHost& host);

}  // namespace agentctl
