/*
 * Drives the selector through timed scripts of which relays are fresh, checking the chosen relay
 * at each step and the queued events at the end. The selector keeps its history between steps, so
 * the order of steps matters and a second script on the same selector continues the first. Times
 * are seconds turned into clock values by at().
 */
#include "networkagent/relay_selector.h"

#include <gtest/gtest.h>

#include "networkagent/testing/clock.h"

namespace networkagent {
namespace {

using testing::at;
using testing::kStart;

// One decision: at `now` seconds with these relays fresh.
struct step {
  int64_t now;
  std::vector<std::string> fresh;
  std::string expectActive;
};

// Only ids in `relays` get an entry. One left out has no health at all, which differs from an
// entry that is present but not fresh.
std::map<std::string, relayHealth> healthOf(const std::vector<std::string>& relays,
                                            const std::vector<std::string>& fresh) {
  std::map<std::string, relayHealth> health;
  for (const auto& id : relays) {
    health[id] = {id, std::find(fresh.begin(), fresh.end(), id) != fresh.end()};
  }
  return health;
}

void runSteps(relaySelector& selector, const std::vector<std::string>& order, const std::vector<std::string>& relays,
              const std::vector<step>& steps, const std::string& domain = "nd-1") {
  for (const auto& s : steps) {
    // Names the step's time in a failure, since the expectation below is the same line for the
    // whole script.
    SCOPED_TRACE("at " + std::to_string(s.now) + " s");
    EXPECT_EQ(selector.decide(order, healthOf(relays, s.fresh), at(s.now), domain), s.expectActive);
  }
}

void expectEvent(const RelayFailoverEvent& e, const std::string& from, const std::string& to, const std::string& reason,
                 int64_t when) {
  // The domain is fixed, so events of another domain have to be checked by hand.
  EXPECT_EQ(e.DomainID, "nd-1");
  EXPECT_EQ(e.FromID, from);
  EXPECT_EQ(e.ToID, to);
  EXPECT_EQ(e.Reason, reason);
  EXPECT_TRUE(e.At.equal(at(when)));
}

TEST(RelaySelector, FailsOverAndBackWithAHoldDown) {
  relaySelector selector;
  // The hold-down from the switch at 70 ends at 130. At 131 it is therefore the lack of a fresh
  // relay that keeps A, whereas at 80 it was the hold-down.
  runSteps(selector, {"A", "B"}, {"A", "B"},
           {
               {0, {}, "A"},          // nothing fresh: the first in order, no event
               {5, {}, "A"},          // nothing fresh keeps the active one
               {10, {"B"}, "B"},      // first switch: not held down
               {40, {"A", "B"}, "B"}, // 30 s after the switch
               {69, {"A", "B"}, "B"},
               {70, {"A", "B"}, "A"}, // 60 s after it: back to the primary
               {80, {"B"}, "A"},      // held down again
               {131, {}, "A"},        // nobody fresh: stays, even unhealthy
           });
  auto events = selector.drainEventsByDomain("nd-1");
  ASSERT_EQ(events.size(), 2u);
  expectEvent(events[0], "A", "B", "primary_unhealthy", 10);
  expectEvent(events[1], "B", "A", "primary_recovered", 70);
  EXPECT_TRUE(selector.drainEventsByDomain("nd-1").empty()) << "handed over once";
}

TEST(RelaySelector, FirstDecisionTakesTheFirstFreshRelayWithoutAnEvent) {
  relaySelector selector;
  // B is taken at 0 as the initial choice, which records no switch time, so the move to A one
  // second later is not held down.
  runSteps(selector, {"A", "B"}, {"A", "B"}, {{0, {"B"}, "B"}, {1, {"A", "B"}, "A"}});
  auto events = selector.drainEventsByDomain("nd-1");
  ASSERT_EQ(events.size(), 1u);
  expectEvent(events[0], "B", "A", "primary_recovered", 1);
}

TEST(RelaySelector, RelayWithoutAPeerIsOnlyEverTheInitialChoice) {
  relaySelector selector;
  // "ghost" leads the order but no peer with path "relay" carries it.
  runSteps(selector, {"ghost", "B"}, {"B"}, {{0, {}, "ghost"}, {1, {"B"}, "B"}, {100, {"B"}, "B"}});
  auto events = selector.drainEventsByDomain("nd-1");
  ASSERT_EQ(events.size(), 1u);
  expectEvent(events[0], "ghost", "B", "primary_unhealthy", 1);
}

TEST(RelaySelector, ActiveRelayDroppedFromTheOrderCountsAsRecovery) {
  relaySelector selector;
  runSteps(selector, {"A", "B"}, {"A", "B"}, {{0, {"A"}, "A"}});
  // The new order lacks A, the active relay. A then ranks 2, the order's length, and C ranks 1, so
  // the switch counts as a recovery although C is not the first in order.
  runSteps(selector, {"B", "C"}, {"B", "C"}, {{1, {"C"}, "C"}});
  auto events = selector.drainEventsByDomain("nd-1");
  ASSERT_EQ(events.size(), 1u);
  expectEvent(events[0], "A", "C", "primary_recovered", 1);
  EXPECT_EQ(rank({"B", "C"}, "A"), 2u);
  EXPECT_EQ(rank({"B", "C"}, "C"), 1u);
}

TEST(RelaySelector, DomainsAreKeptApartAndDrainedInOrder) {
  relaySelector selector;
  // The switch back at 61 comes exactly 60 s after the one at 1, the earliest moment the default
  // hold-down allows.
  runSteps(selector, {"A", "B"}, {"A", "B"}, {{0, {"A"}, "A"}, {1, {"B"}, "B"}, {61, {"A"}, "A"}}, "nd-1");
  // This script runs after nd-1 has switched at 61. With a hold-down common to both domains, the
  // switch at 30 would be refused.
  runSteps(selector, {"X", "Y"}, {"X", "Y"}, {{0, {"X"}, "X"}, {30, {"Y"}, "Y"}}, "nd-2");
  // nd-2's event was queued last but is drained first; nd-1's two events must stay behind in their
  // order.
  auto second = selector.drainEventsByDomain("nd-2");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].DomainID, "nd-2");
  EXPECT_EQ(second[0].ToID, "Y");
  auto first = selector.drainEventsByDomain("nd-1");
  ASSERT_EQ(first.size(), 2u);
  expectEvent(first[0], "A", "B", "primary_unhealthy", 1);
  expectEvent(first[1], "B", "A", "primary_recovered", 61);
  EXPECT_TRUE(selector.drainEventsByDomain("nd-3").empty());
}

}  // namespace
}  // namespace networkagent
