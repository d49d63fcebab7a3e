#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelto::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto root = Context::background();
  auto parent = root->withCancel();
  auto child = parent->withCancel();
  auto grandchild = child->withTimeout(1h);
  std::atomic<int> calls{0};
  auto reg = grandchild->onDone([&] { ++calls; });

  EXPECT_FALSE(grandchild->cancelled());
  parent->cancel();
  parent->cancel();

  EXPECT_TRUE(child->cancelled());
  EXPECT_TRUE(grandchild->cancelled());
  EXPECT_FALSE(root->cancelled());
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(grandchild->err());
  EXPECT_EQ(grandchild->err()->message(), "context canceled");
  EXPECT_TRUE(is(*grandchild->err(), ErrCanceled));
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto parent = Context::background()->withCancel();
  auto child = parent->withCancel();
  child->cancel();
  EXPECT_TRUE(child->cancelled());
  EXPECT_FALSE(parent->cancelled());
}

TEST(Context, ReleasedRegistrationIsNotCalled) {
  auto ctx = Context::background()->withCancel();
  bool called = false;
  auto reg = ctx->onDone([&] { called = true; });
  reg.release();
  ctx->cancel();
  EXPECT_FALSE(called);

  bool late = false;
  auto lateReg = ctx->onDone([&] { late = true; });
  EXPECT_TRUE(late) << "a callback registered after the end runs at once";
}

TEST(Context, ReleasingARegistrationWaitsForItsCallbackRunningElsewhere) {
  auto ctx = Context::background()->withCancel();
  std::atomic<bool> entered{false}, releasing{false}, finished{false};
  auto reg = ctx->onDone([&] {
    entered = true;
    while (!releasing) std::this_thread::yield();
    // Work that an owner destroying its state right after release must not overlap.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&] { ctx->cancel(); });
  while (!entered) std::this_thread::yield();
  releasing = true;
  reg.release();
  EXPECT_TRUE(finished) << "release returned while the callback still ran";
  canceller.join();
}

TEST(Context, CallbacksMayReleaseRegistrationsOnTheCancellingThread) {
  auto ctx = Context::background()->withCancel();
  Registration first, second;
  bool secondCalled = false;
  // Whichever runs first releases both: its own (while it runs) and the other (not yet run).
  first = ctx->onDone([&] {
    first.release();
    second.release();
  });
  second = ctx->onDone([&] {
    secondCalled = true;
    first.release();
  });
  ctx->cancel();
  EXPECT_FALSE(secondCalled) << "a callback released before its turn does not run";
}

TEST(Context, DeadlineEndsContextAndItsChildren) {
  auto ctx = Context::background()->withTimeout(20ms);
  auto child = ctx->withCancel();
  EXPECT_TRUE(child->waitFor(10s));
  ASSERT_TRUE(child->err());
  EXPECT_EQ(child->err()->message(), "context deadline exceeded");
  EXPECT_TRUE(is(*ctx->err(), ErrDeadlineExceeded));
}

TEST(Context, ChildDeadlineNeverLaterThanParents) {
  auto parent = Context::background()->withTimeout(1s);
  auto child = parent->withTimeout(1h);
  ASSERT_TRUE(child->deadline());
  EXPECT_EQ(*child->deadline(), *parent->deadline());
}

TEST(Context, WaitForReturnsFalseWhileRunningAndWakesOnCancel) {
  auto ctx = Context::background()->withCancel();
  EXPECT_FALSE(ctx->waitFor(1ms));
  std::jthread canceller([ctx] { ctx->cancel(); });
  EXPECT_TRUE(ctx->waitFor(10s));
}

TEST(Context, ChildrenOfAnEndedContextStartEnded) {
  auto parent = Context::background()->withCancel();
  parent->cancel();
  EXPECT_TRUE(parent->withCancel()->cancelled());
  EXPECT_TRUE(Context::background()->withTimeout(-1s)->cancelled());
}

}  // namespace
}  // namespace kelto::base
