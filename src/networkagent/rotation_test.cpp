#include "networkagent/rotation.h"

#include <gtest/gtest.h>

#include "networkagent/testing/desired.h"

namespace networkagent {
namespace {

using namespace std::chrono_literals;

TEST(IsFresh, HandshakesUpTo150SecondsOld) {
  base::Time now = base::Time::fromUnixNanos(1'700'000'000'000'000'000);
  EXPECT_FALSE(isFresh(base::Time{}, now));
  EXPECT_TRUE(isFresh(now.add(-150s), now));
  EXPECT_FALSE(isFresh(now.add(-151s), now));
}

TEST(AdaptiveAllowedIPs, WithdrawnOnlyFromAStrandedDirectPeerOfARelayedNetwork) {
  auto desired = testing::validNetwork();
  const auto& peer = desired.peers.front();
  const std::vector<std::string> routes = peer.allowed_ips;
  EXPECT_EQ(adaptiveAllowedIPsAt(desired, peer, false, false), routes) << "no primary relay";
  desired.primary_relay_attachment_id = "relay-1";
  EXPECT_TRUE(adaptiveAllowedIPsAt(desired, peer, false, false).empty());
  EXPECT_EQ(adaptiveAllowedIPsAt(desired, peer, true, false), routes);
  EXPECT_EQ(adaptiveAllowedIPsAt(desired, peer, false, true), routes);
  auto relayed = peer;
  relayed.path = "relay";
  EXPECT_EQ(adaptiveAllowedIPsAt(desired, relayed, false, false), routes);
}

TEST(EndpointRotator, KeepsTheDesiredEndpointAndTheRoutes) {
  endpointRotator rotator;
  auto peer = testing::validPeer(1, "10.8.0.2/32");
  base::Time now = base::Time::fromUnixNanos(1'700'000'000'000'000'000);
  auto decision = rotator.decide(base::Time{}, now, peer);
  EXPECT_EQ(decision.endpoint, "203.0.113.7:51820");
  EXPECT_FALSE(decision.direct);
  EXPECT_TRUE(decision.keepRoutes);
  EXPECT_TRUE(rotator.decide(now.add(-10s), now, peer).direct);
}

}  // namespace
}  // namespace networkagent
