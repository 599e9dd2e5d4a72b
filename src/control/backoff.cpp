/*
 * Computes reconnect waits without keeping state; the caller carries the delay from one call to
 * the next.
 */
#include "control/backoff.h"

#include <algorithm>

namespace control {

base::Duration delayAfterSession(base::Duration delay, base::Duration sessionLength, const reconnectPolicy& policy) {
  return sessionLength >= policy.stableSession ? policy.first : delay;
}

base::Duration nextRetryDelay(base::Duration delay, const reconnectPolicy& policy) {
  // A delay already above the cap is returned unchanged, not lowered.
  if (delay >= policy.max) return delay;
  return std::min(delay * 2, policy.max);
}

}  // namespace control
