// The agent's main line: bind and enroll, start the long-lived duties, then
// beat at the heartbeat interval.
#pragma once

#include "agent/config.h"
#include "base/context.h"
#include "base/error.h"

namespace agent {

// Returns only on cancellation (a clean stop) or a fatal error.
base::Status run(const base::ContextPtr& ctx, const config& cfg);

}  // namespace agent
