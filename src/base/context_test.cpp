#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withCancel(child);
  child->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  ASSERT_TRUE(grandchild->err().has_value());
  EXPECT_TRUE(isCancelled(*grandchild->err()));
  EXPECT_EQ(grandchild->err()->message(), "context canceled");
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndRunsCallbacks) {
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  std::atomic<bool> called{false};
  ctx->onCancel([&] { called = true; });
  EXPECT_TRUE(ctx->waitFor(5s));
  EXPECT_TRUE(called);
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
  EXPECT_TRUE(isDeadlineExceeded(*ctx->err()));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto parent = Context::withTimeout(Context::background(), 20ms);
  auto child = Context::withTimeout(parent, 1h);
  EXPECT_TRUE(child->waitFor(5s));
  EXPECT_TRUE(isDeadlineExceeded(*child->err()));
}

TEST(Context, CallbackOnEndedContextRunsAtOnceAndRemovedOneNever) {
  auto ctx = Context::withCancel(Context::background());
  int removedCalls = 0;
  auto id = ctx->onCancel([&] { ++removedCalls; });
  ctx->removeCallback(id);
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(removedCalls, 0);
  bool ranNow = false;
  ctx->onCancel([&] { ranNow = true; });
  EXPECT_TRUE(ranNow);
}

TEST(Context, WaitForTimesOutWhileRunningAndWakesOnCancel) {
  auto ctx = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx->waitFor(10ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  EXPECT_TRUE(ctx->waitFor(10s));
  canceller.join();
}

TEST(Context, DroppedChildDetachesFromParent) {
  auto parent = Context::withCancel(Context::background());
  for (int i = 0; i < 1000; ++i) {
    auto child = Context::withTimeout(parent, 1h);
  }
  parent->cancel();  // must not touch destroyed children
  SUCCEED();
}

}  // namespace
}  // namespace base
