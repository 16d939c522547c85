/*
 * Exercises how a Context ends, by cancellation, by deadline or through its parent, and how its
 * callbacks report that. Cancel() runs callbacks on the calling thread, so those tests check
 * results straight after it. A deadline still ahead is met on a timer thread, so tests that let
 * one pass wait for it for at most ten seconds.
 */
#include "base/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "gtest/gtest.h"

namespace quarnix {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_TRUE(bg->Err().ok());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_EQ(bg, Context::Background());
}

TEST(ContextTest, CancelEndsWithCanceledErrorAndRunsCallbacksOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  ctx->OnDone([&] { ++calls; });
  EXPECT_FALSE(ctx->Done());
  ctx->Cancel();
  // The second call finds the error already set and returns early, so calls stays at 1.
  ctx->Cancel();
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err().message(), "context canceled");
  EXPECT_TRUE(ctx->Err().IsCancelled());
  EXPECT_FALSE(ctx->Err().IsDeadlineExceeded());
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, OnDoneAfterEndRunsAtOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  bool ran = false;
  ctx->OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  auto ctx = Context::WithCancel(Context::Background());
  bool ran = false;
  const uint64_t id = ctx->OnDone([&] { ran = true; });
  ctx->RemoveOnDone(id);
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ChildEndsWithParentAndParentNotWithChild) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(parent);
  // Ending one child first shows that an end does not travel upwards.
  sibling->Cancel();
  EXPECT_FALSE(parent->Done());
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err().IsCancelled());
}

TEST(ContextTest, ChildCreatedFromEndedParentIsEnded) {
  auto parent = Context::WithCancel(Context::Background());
  parent->Cancel();
  // OnDone on the ended parent runs the child's callback inside WithCancel, so the child comes
  // back already ended.
  auto child = Context::WithCancel(parent);
  EXPECT_TRUE(child->Done());
}

TEST(ContextTest, DestroyedChildLeavesParentUsable) {
  auto parent = Context::WithCancel(Context::Background());
  // Each temporary dies with its statement, and its destructor takes its callback off the parent.
  for (int i = 0; i < 100; ++i) Context::WithCancel(parent);
  parent->Cancel();
  EXPECT_TRUE(parent->Done());
}

TEST(ContextTest, DeadlineEndsContextWithDeadlineExceeded) {
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() + 50ms);
  ASSERT_TRUE(ctx->Deadline().has_value());
  std::promise<void> ended;
  ctx->OnDone([&] { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  // The error is stored before callbacks run, so it can be read once the promise is set.
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err().IsDeadlineExceeded());
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err().IsDeadlineExceeded());
}

TEST(ContextTest, EarlierParentDeadlineWins) {
  const auto soon = Context::Clock::now() + 1h;
  auto parent = Context::WithDeadline(Context::Background(), soon);
  // The child asks for two hours from now but keeps the parent's one hour, and schedules no timer
  // entry of its own.
  auto child = Context::WithDeadline(parent, soon + 1h);
  EXPECT_EQ(child->Deadline(), soon);
  auto plain = Context::WithCancel(parent);
  EXPECT_EQ(plain->Deadline(), soon);
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() + 1h);
  ctx->Cancel();
  EXPECT_TRUE(ctx->Err().IsCancelled());
}

TEST(ContextTest, ManyDeadlinesEndInAnyOrderAcrossThreads) {
  std::atomic<int> ended{0};
  std::vector<std::shared_ptr<Context>> contexts;
  for (int i = 0; i < 50; ++i) {
    // Delays fall from 50 ms at i = 0 to 1 ms at i = 49, so the order of creation is not the order
    // of ending.
    auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() + (50 - i) * 1ms);
    ctx->OnDone([&] { ended.fetch_add(1); });
    // The timer holds only a weak pointer, so without this reference the context would die with
    // the iteration.
    contexts.push_back(ctx);
  }
  // Contexts dropped before their deadline must not fire or crash.
  for (int i = 0; i < 10; ++i) {
    Context::WithDeadline(Context::Background(), Context::Clock::now() + 5ms);
  }
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (ended.load() < 50 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ended.load(), 50);
}

}  // namespace
}  // namespace quarnix
