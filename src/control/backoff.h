// The supervisor's reconnect delays: doubling from the first delay up to the
// cap, back to the first after a session that stayed up long enough. No jitter.
#pragma once

#include "base/timeutil.h"
#include "control/settings.h"

namespace control {

struct reconnectPolicy {
  base::Duration first;
  base::Duration max;
  base::Duration stableSession;

  static reconnectPolicy from(const controlTiming& timing) {
    return {timing.firstRetryDelay, timing.maxRetryDelay, timing.stableSession};
  }
};

// The delay to wait now, after a session that lasted `sessionLength`.
base::Duration delayAfterSession(base::Duration delay, base::Duration sessionLength, const reconnectPolicy& policy);

// The delay for the attempt after this one.
base::Duration nextRetryDelay(base::Duration delay, const reconnectPolicy& policy);

}  // namespace control
