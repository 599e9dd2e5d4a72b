// The periodic liveness report: facts and telemetry.
#pragma once

#include "agent/config.h"
#include "agent/facts.h"
#include "agent/state.h"
#include "agent/telemetry.h"
#include "base/context.h"
#include "base/error.h"

namespace agent {

std::string heartbeatBody(const agentState& state, const serverFacts& facts, const ServerTelemetry& telemetry);

struct heartbeatOutcome {
  int status = 0;  // 0 when no answer came
  std::optional<base::Error> err;
  bool ok() const { return !err.has_value(); }
};

heartbeatOutcome heartbeat(const base::ContextPtr& ctx, const config& cfg, const agentState& state,
                           const serverFacts& facts, const ServerTelemetry& telemetry);

}  // namespace agent
