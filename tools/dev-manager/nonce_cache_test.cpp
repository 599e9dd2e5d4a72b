/*
 * Checks both ways a nonce leaves the cache, by age and by capacity, with times passed in so that
 * nothing has to wait.
 */
#include "dev-manager/nonce_cache.h"

#include <gtest/gtest.h>

#include "dev-manager/test_clock.h"

namespace devmanager {
namespace {

using namespace std::chrono_literals;

using testclock::kNow;

TEST(NonceCache, RefusesANonceUntilItsRetentionEnds) {
  nonceCache cache(10min, 100);
  EXPECT_TRUE(cache.remember("n1", kNow));
  EXPECT_FALSE(cache.remember("n1", kNow.add(9min)));
  EXPECT_TRUE(cache.remember("n2", kNow.add(9min)));
  // One second past the retention, because an entry exactly 10 minutes old is not yet before the
  // horizon.
  EXPECT_TRUE(cache.remember("n1", kNow.add(10min + 1s)));
}

TEST(NonceCache, ForgetsTheOldestBeyondItsCapacity) {
  nonceCache cache(10min, 3);
  for (std::string n : {"a", "b", "c", "d"}) EXPECT_TRUE(cache.remember(n, kNow));
  // Adding "d" pushed out "a"; adding "a" again pushes out "b", so "d" is still held below.
  EXPECT_TRUE(cache.remember("a", kNow)) << "the oldest made room";
  EXPECT_FALSE(cache.remember("d", kNow));
}

}  // namespace
}  // namespace devmanager
