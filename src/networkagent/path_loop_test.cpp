/*
 * Checks the loop's period, a single tick, the start-once rule and shutdown, using an Agent whose
 * commands go to a recording fake. The tests watch the background thread from outside: passes()
 * counts the dumps the fake recorded, and reads_ counts how often the desired networks were
 * fetched.
 */
#include "networkagent/path_loop.h"

#include <gtest/gtest.h>

#include <atomic>

#include "networkagent/testing/desired.h"
#include "networkagent/testing/fake_tools.h"
#include "support/child_process.h"
#include "support/testsupport.h"

namespace networkagent {
namespace {

using namespace std::chrono_literals;
using desiredList = std::shared_ptr<const std::vector<NetworkDesired>>;

// A "ready" network with adaptive paths, so every pass runs wg commands.
class PathLoopTest : public ::testing::Test {
 protected:
  PathLoopTest() {
    desired_ = testing::validNetwork();
    desired_.primary_relay_attachment_id = "relay-a";
    record r;
    r.network_domain_id = "nd-1";
    r.interface_name = r.device_name = "ondrelwgt1";
    r.private_key = testing::keyOf(40);
    r.public_key = testing::keyOf(41);
    r.status = "ready";
    r.applied_generation = desired_.generation;
    // Taken after desired_ has its final form. ReconcilePaths skips a network unless its record is
    // ready and matches it in generation and digest, so changing desired_ later could leave the
    // passes without any command.
    r.desired_digest = *desiredDigest(desired_);
    Config cfg;
    cfg.StatePath = dir_.file("networks.json");
    agent_ = std::make_shared<Agent>(normalizeConfig(cfg), recordMap{{"nd-1", r}}, hostSeams{tools_, nullptr, 30s});
  }

  // The returned source points back to the fixture, so a loop using it must end before the fixture
  // does.
  desiredSource published() {
    auto list = std::make_shared<const std::vector<NetworkDesired>>(std::vector<NetworkDesired>{desired_});
    return [this, list] {
      ++reads_;
      return list;
    };
  }

  // ReconcilePaths takes this dump at most once a pass, however many networks it covers, so the
  // dumps stand for passes.
  size_t passes() const {
    size_t n = 0;
    for (const auto& line : tools_->calls()) n += line == "wg show all dump";
    return n;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<testing::fakeTools> tools_ = std::make_shared<testing::fakeTools>();
  NetworkDesired desired_;
  std::shared_ptr<Agent> agent_;
  // Atomic because the loop's thread increments it.
  std::atomic<int> reads_{0};
  base::ContextPtr ctx_ = base::Context::background();
};

TEST(PathLoopPeriod, BelowOneNanosecondMeansFourSeconds) {
  EXPECT_EQ(pathLoopPeriod(0ns), 4s);
  EXPECT_EQ(pathLoopPeriod(-1ns), 4s);
  EXPECT_EQ(pathLoopPeriod(1ns), 1ns);
  EXPECT_EQ(pathLoopPeriod(10s), 10s);
}

TEST_F(PathLoopTest, TickBeforeTheFirstSyncDoesNothing) {
  pathLoopTick(ctx_, *agent_, [] { return desiredList{}; });
  EXPECT_TRUE(tools_->calls().empty());
  pathLoopTick(ctx_, *agent_, published());
  EXPECT_EQ(passes(), 1u);
  // The dump comes before any wg set, so a pass whose set fails is still counted.
  tools_->answer("wg set", 1, "Unable to modify interface");
  pathLoopTick(ctx_, *agent_, published());  // a failure is only logged
  EXPECT_EQ(passes(), 2u);
}

TEST_F(PathLoopTest, StartsOnceAndStopsWithItsStarter) {
  {
    pathLoopStarter starter;
    EXPECT_TRUE(starter.start(ctx_, agent_, 20ms, published()));
    int laterReads = 0;
    // Had these arguments taken over, the one-hour period and the null list would keep passes()
    // from reaching three.
    EXPECT_FALSE(starter.start(ctx_, agent_, 1h, [&] {
      ++laterReads;
      return desiredList{};
    }));
    ASSERT_TRUE(testsupport::eventually([&] { return passes() >= 3; }, 30s));
    EXPECT_EQ(laterReads, 0) << "the second start changed nothing";
  }
  // The starter's destructor has joined the thread by now, so the count is final; the sleep spans
  // five 20 ms periods.
  size_t stopped = passes();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(passes(), stopped) << "no pass after the starter is gone";
}

TEST_F(PathLoopTest, EndsWithItsContextAndWaitsAPeriodBeforeTheFirstPass) {
  auto loopCtx = base::Context::withCancel(ctx_);
  std::thread loop([&] { runNetworkPathLoop(loopCtx, *agent_, 1h, published()); });
  std::this_thread::sleep_for(50ms);
  // The cancel has to interrupt the one-hour wait, or the join would block for the rest of it.
  loopCtx->cancel();
  loop.join();
  EXPECT_EQ(reads_, 0) << "the first pass is one period after the start";
}

}  // namespace
}  // namespace networkagent
