/*
 * Replays chains of reconnects as plain arithmetic, without sleeping. A helper carries one delay
 * through a list of session lengths, and the tests compare the collected waits with the default
 * timing or step a custom policy by hand.
 */
#include "control/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace control {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const reconnectPolicy kPolicy = reconnectPolicy::from(controlTiming{});

// The waits of the supervisor after sessions of the given lengths.
std::vector<base::Duration> waitsAfter(const std::vector<base::Duration>& sessions) {
  std::vector<base::Duration> waits;
  base::Duration delay = kPolicy.first;
  for (base::Duration session : sessions) {
    // The session that just ended decides its own wait, so the reset comes before recording and
    // the doubling after it.
    delay = delayAfterSession(delay, session, kPolicy);
    waits.push_back(delay);
    delay = nextRetryDelay(delay, kPolicy);
  }
  return waits;
}

TEST(ReconnectBackoff, DoublesToThirtySecondsAfterShortSessions) {
  EXPECT_THAT(waitsAfter({0s, 0s, 0s, 0s, 0s, 0s, 0s, 0s}),
              ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s));
}

TEST(ReconnectBackoff, LongSessionResetsTheDelay) {
  // 2min resets the 30s wait to 1s, 59s falls short and leaves 4s, and 60s resets again, so the
  // threshold itself counts as stable.
  EXPECT_THAT(waitsAfter({0s, 0s, 0s, 0s, 0s, 0s, 2min, 0s, 59s, 60s}),
              ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 1s, 2s, 4s, 1s));
}

TEST(ReconnectBackoff, FollowsAnInjectedPolicy) {
  const reconnectPolicy fast{10ms, 25ms, 1s};
  base::Duration delay = fast.first;
  std::vector<base::Duration> delays;
  for (int i = 0; i < 4; ++i) {
    delays.push_back(delay);
    delay = nextRetryDelay(delay, fast);
  }
  EXPECT_THAT(delays, ElementsAre(10ms, 20ms, 25ms, 25ms));
}

}  // namespace
}  // namespace control
