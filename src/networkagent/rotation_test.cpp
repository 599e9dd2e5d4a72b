#include "networkagent/rotation.h"

#include <gtest/gtest.h>

#include <optional>

#include "networkagent/testing/clock.h"
#include "networkagent/testing/desired.h"

namespace networkagent {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::kStart;

constexpr const char* kEndpointA = "203.0.113.7:51820";
constexpr const char* kEndpointB = "198.51.100.4:51820";


NetworkPeerDesired peerWith(std::string endpoint, std::vector<std::string> candidates, unsigned char keyFill = 1) {
  auto peer = testing::validPeer(keyFill, "10.8.0.2/32");
  peer.endpoint = std::move(endpoint);
  peer.endpoint_candidates = std::move(candidates);
  return peer;
}

// One decision: at `now` seconds, with the latest handshake at `handshake`
// seconds (none when absent) and WireGuard showing `observed`.
struct rotationStep {
  int64_t now;
  std::optional<int64_t> handshake;
  std::string expectEndpoint;
  bool expectDirect;
  bool expectKeepRoutes;
  std::string observed = {};
};

void runRotationSteps(endpointRotator& rotator, const NetworkPeerDesired& peer, const std::vector<rotationStep>& steps) {
  for (const auto& s : steps) {
    base::Time handshake = s.handshake ? at(*s.handshake) : base::Time{};
    auto decision = rotator.decide(handshake, at(s.now), peer, s.observed);
    SCOPED_TRACE("at " + std::to_string(s.now) + " s");
    EXPECT_EQ(decision.endpoint, s.expectEndpoint);
    EXPECT_EQ(decision.direct, s.expectDirect);
    EXPECT_EQ(decision.keepRoutes, s.expectKeepRoutes);
  }
}

TEST(IsFresh, HandshakesUpTo150SecondsOld) {
  EXPECT_FALSE(isFresh(base::Time{}, kStart));
  EXPECT_TRUE(isFresh(at(-150), kStart));
  EXPECT_FALSE(isFresh(at(-151), kStart));
  EXPECT_TRUE(isFresh(at(-20), kStart, 20s));
  EXPECT_FALSE(isFresh(at(-21), kStart, 20s));
}

TEST(PeerCandidates, EndpointFirstThenCandidatesOnce) {
  EXPECT_EQ(peerCandidates(peerWith(kEndpointA, {kEndpointA, "", kEndpointB, kEndpointB})), (std::vector<std::string>{kEndpointA, kEndpointB}));
  EXPECT_EQ(peerCandidates(peerWith("", {"", kEndpointB, kEndpointA})), (std::vector<std::string>{kEndpointB, kEndpointA}));
  EXPECT_TRUE(peerCandidates(peerWith("", {""})).empty());

  std::vector<std::string> list = {kEndpointA, kEndpointB, "192.0.2.9:51820"};
  EXPECT_EQ(nextIndex(list, kEndpointA), 1u);
  EXPECT_EQ(nextIndex(list, "192.0.2.9:51820"), 0u);
  EXPECT_EQ(nextIndex(list, "192.0.2.1:1"), 0u);
  EXPECT_TRUE(containsEndpoint(list, kEndpointB));
  EXPECT_FALSE(containsEndpoint(list, "198.51.100.4:51821"));
}

TEST(SameEndpoint, AddressesCompareAsAddresses) {
  EXPECT_TRUE(sameEndpoint("[2001:DB8::1]:51820", "[2001:db8:0::1]:51820"));
  EXPECT_TRUE(sameEndpoint("[::ffff:192.0.2.1]:51820", "192.0.2.1:51820"));
  EXPECT_FALSE(sameEndpoint("192.0.2.1:51820", "192.0.2.1:51821"));
  EXPECT_TRUE(sameEndpoint("relay.example:51820", "relay.example:51820"));
  EXPECT_FALSE(sameEndpoint("relay.example:51820", "192.0.2.1:51820"));
}

TEST(EndpointRotator, ProbesEachCandidateThenBacksOffAfterAFullPass) {
  endpointRotator rotator;
  runRotationSteps(rotator, peerWith(kEndpointA, {kEndpointA, kEndpointB}),
           {
               {0, {}, kEndpointA, false, false},    // first probe: the first candidate
               {11, {}, kEndpointA, false, false},   // within its 12 s
               {12, {}, kEndpointB, false, false},   // window over: the next one
               {23, {}, kEndpointB, false, false},
               {24, {}, kEndpointA, false, false},   // wrapped: back-off starts
               {36, {}, kEndpointA, false, false},   // the probe window alone would have moved on
               {83, {}, kEndpointA, false, false},
               {84, {}, kEndpointB, false, false},   // 60 s after the wrap
               {96, {}, kEndpointA, false, false},   // and the next full pass
               {155, {}, kEndpointA, false, false},
               {156, {}, kEndpointB, false, false},
           });
}

TEST(EndpointRotator, LocksOnAFreshHandshakeAndMovesOnAtOnceWhenItGoesStale) {
  endpointRotator rotator;
  runRotationSteps(rotator, peerWith(kEndpointA, {kEndpointB}),
           {
               {0, {}, kEndpointA, false, false},
               {12, {}, kEndpointB, false, false},
               {16, 15, kEndpointB, true, true},     // B carried a handshake: locked
               {100, 15, kEndpointB, true, true},
               {165, 15, kEndpointB, true, true},    // 150 s old: still fresh
               {166, 15, kEndpointA, false, true},   // stale: unlocked, next candidate at once, routes kept
               {177, 15, kEndpointA, false, true},
               {178, 15, kEndpointB, false, true},   // no exhaustion was recorded by the unlock
               {190, 15, kEndpointA, false, true},   // wrapped: back-off
               {210, 15, kEndpointA, false, true},   // 45 s after the last fresh handshake: still sticky
               {211, 15, kEndpointA, false, false},  // routes withdrawn
               {250, 245, kEndpointA, true, true},   // a new handshake through A locks A
           });
  EXPECT_EQ(rotator.view(peerWith(kEndpointA, {}).public_key)->candidateIndex, 0);
}

TEST(EndpointRotator, PathThatWorksWithoutProbingIsLeftAlone) {
  endpointRotator rotator;
  runRotationSteps(rotator, peerWith(kEndpointA, {kEndpointB}),
           {
               {0, -5, "", true, true},      // WireGuard keeps its endpoint
               {140, -5, "", true, true},
               {146, -5, kEndpointA, false, true},   // stale: probing starts from the top
               {158, -5, kEndpointB, false, true},
               {186, -5, kEndpointA, false, false},  // full pass: back-off on the first
           });
}

TEST(EndpointRotator, PeerWithoutCandidatesGetsNoProbe) {
  endpointRotator rotator;
  auto peer = peerWith("", {});
  runRotationSteps(rotator, peer,
           {
               {0, {}, "", false, false},
               {10, 5, "", true, false},
               {200, 5, "", false, false},
           });
  EXPECT_FALSE(rotator.view(peer.public_key));
}

// WireGuard follows a peer that reaches us on its own: its endpoint then is
// where the peer really is, and the prober's candidate of the moment may be dead.
TEST(EndpointRotator, HandshakeFromElsewhereLocksWhereWireGuardFoundThePeer) {
  {
    endpointRotator rotator;
    runRotationSteps(rotator, peerWith(kEndpointA, {kEndpointB}),
             {
                 {0, {}, kEndpointA, false, false},
                 {12, {}, kEndpointB, false, false},           // probing B, which is dead
                 {14, 13, kEndpointA, true, true, kEndpointA},         // the peer came in from A: A is locked, not B
                 {20, 13, kEndpointA, true, true, kEndpointA},
                 {164, 13, kEndpointB, false, false},          // A went stale: its successor
             });
  }
  {
    endpointRotator rotator;
    runRotationSteps(rotator, peerWith(kEndpointA, {kEndpointB}),
             {
                 {0, {}, kEndpointA, false, false},
                 {5, 4, "", true, true, "192.0.2.77:40001"},  // from an address no candidate names
                 {10, 4, "", true, true, "192.0.2.77:40001"},
                 {10, 4, kEndpointA, true, true},              // unknown: the candidate that was current
             });
  }
  {
    endpointRotator rotator;
    runRotationSteps(rotator, peerWith(kEndpointA, {kEndpointB}),
             {
                 {0, {}, kEndpointA, false, false},
                 {3, 2, kEndpointA, true, true, kEndpointA},           // through the candidate itself: locked as before
                 {4, 2, kEndpointA, true, true, "[::ffff:203.0.113.7]:51820"},
             });
  }
}

TEST(EndpointRotator, CandidateThatLeftTheListRestartsThePassWithBackOff) {
  endpointRotator rotator;
  runRotationSteps(rotator, peerWith(kEndpointA, {kEndpointB}), {{0, {}, kEndpointA, false, false}, {12, {}, kEndpointB, false, false}});
  runRotationSteps(rotator, peerWith(kEndpointA, {"192.0.2.9:51820"}),
           {
               {24, {}, kEndpointA, false, false},   // B is gone: index 0, counted as a full pass
               {83, {}, kEndpointA, false, false},
               {84, {}, "192.0.2.9:51820", false, false},
           });
}

TEST(EndpointRotator, SameKeyInTwoNetworksSharesOneProbeUntilForgotten) {
  endpointRotator rotator;
  auto inFirst = peerWith(kEndpointA, {kEndpointB});
  auto inSecond = peerWith(kEndpointA, {kEndpointB});
  inSecond.allowed_ips = {"10.9.0.2/32"};
  auto other = peerWith(kEndpointA, {kEndpointB}, 2);
  EXPECT_EQ(rotator.decide({}, at(0), inFirst).endpoint, kEndpointA);
  EXPECT_EQ(rotator.decide({}, at(0), other).endpoint, kEndpointA);
  EXPECT_EQ(rotator.decide({}, at(12), inSecond).endpoint, kEndpointB) << "one probe, advanced by either network";
  EXPECT_EQ(rotator.decide({}, at(13), inFirst).endpoint, kEndpointB);
  EXPECT_EQ(rotator.view(inFirst.public_key)->candidateIndex, 1);

  rotator.forget({other.public_key});
  EXPECT_FALSE(rotator.view(inFirst.public_key));
  EXPECT_TRUE(rotator.view(other.public_key));
  EXPECT_EQ(rotator.decide({}, at(14), inFirst).endpoint, kEndpointA) << "starts afresh";
}

TEST(EndpointRotator, ShortenedWindowsKeepTheirShape) {
  pathTiming quick;
  quick.freshness = 10s;
  quick.probeWindow = 2s;
  quick.exhaustionBackoff = 5s;
  quick.stickyWindow = 3s;
  endpointRotator rotator(quick);
  runRotationSteps(rotator, peerWith(kEndpointA, {kEndpointB}),
           {
               {0, {}, kEndpointA, false, false},
               {2, {}, kEndpointB, false, false},
               {3, 3, kEndpointB, true, true},
               {13, 3, kEndpointB, true, true},
               {14, 3, kEndpointA, false, true},
               {16, 3, kEndpointB, false, true},
               {17, 3, kEndpointB, false, false},
           });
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

}  // namespace
}  // namespace networkagent
