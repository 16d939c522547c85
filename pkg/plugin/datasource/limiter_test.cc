/*
 * Exercises the limiter's blocking, non-blocking and callback ways of taking units, and checks
 * admission order, refusal when a context ends, and that units add up afterwards. A thread that
 * blocks cannot report that it is in line, so tests that depend on the order of arrival poll
 * waiting() before taking the next step. Several tests finish by taking units with TryAcquire,
 * which succeeds only if nothing was leaked and nobody is still queued.
 */
#include "pkg/plugin/datasource/limiter.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/testing/eventually.h"
#include "gtest/gtest.h"

namespace quarnix {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;

TEST(LimiterTest, AcquiresUpToCapacityWithoutWaiting) {
  Limiter limiter(3);
  auto ctx = Context::Background();
  EXPECT_TRUE(limiter.Acquire(*ctx, 2).ok());
  EXPECT_TRUE(limiter.TryAcquire(1));
  EXPECT_FALSE(limiter.TryAcquire(1));
  // Units are a plain sum, not tied to a caller: one release of 3 covers the earlier 2 and 1.
  limiter.Release(3);
  EXPECT_TRUE(limiter.TryAcquire(3));
}

TEST(LimiterTest, EndedContextIsRefusedEvenWhenUnitsAreFree) {
  Limiter limiter(5);
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  Error err = limiter.Acquire(*ctx);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.IsCancelled());
  EXPECT_TRUE(limiter.TryAcquire(5));  // nothing was taken
}

TEST(LimiterTest, WaitersAreServedInArrivalOrder) {
  Limiter limiter(1);
  auto ctx = Context::Background();
  // Holding the only unit forces all five threads to queue.
  ASSERT_TRUE(limiter.Acquire(*ctx).ok());

  Mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(limiter.Acquire(*ctx).ok());
      {
        MutexLock lock(mu);
        // Recorded while the unit is still held, so the next thread cannot be admitted and write
        // its number first.
        order.push_back(i);
      }
      limiter.Release();
    });
    // Each thread is queued before the next one asks.
    ASSERT_TRUE(Eventually([&] { return limiter.waiting() == static_cast<size_t>(i + 1); }));
  }
  // Starts a chain: each admitted thread's own Release admits the next one.
  limiter.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(LimiterTest, LargeHeadBlocksSmallerLaterRequests) {
  Limiter limiter(2);
  auto ctx = Context::Background();
  ASSERT_TRUE(limiter.Acquire(*ctx, 1).ok());
  auto big = std::async(std::launch::async, [&] { return limiter.Acquire(*ctx, 2); });
  ASSERT_TRUE(Eventually([&] { return limiter.waiting() == 1; }));
  // One unit is free, but the queued request for two comes first.
  EXPECT_FALSE(limiter.TryAcquire(1));
  // Leaves 0 of 2 units used, so the queued request for 2 fits and is admitted by this call.
  limiter.Release(1);
  ASSERT_EQ(big.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(big.get().ok());
}

TEST(LimiterTest, CancellationEndsTheWaitPromptly) {
  Limiter limiter(1);
  ASSERT_TRUE(limiter.TryAcquire());
  auto ctx = Context::WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&] { return limiter.Acquire(*ctx); });
  ASSERT_TRUE(Eventually([&] { return limiter.waiting() == 1; }));
  ctx->Cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  Error err = waiting.get();
  EXPECT_TRUE(err.IsCancelled());
  // The abandoned waiter left the queue: the unit goes to the next caller.
  EXPECT_EQ(limiter.waiting(), 0u);
  limiter.Release();
  EXPECT_TRUE(limiter.TryAcquire());
}

TEST(LimiterTest, AbandonedHeadLetsSmallerRequestsThrough) {
  Limiter limiter(2);
  ASSERT_TRUE(limiter.TryAcquire(1));
  auto big_ctx = Context::WithCancel(Context::Background());
  auto big = std::async(std::launch::async, [&] { return limiter.Acquire(*big_ctx, 2); });
  ASSERT_TRUE(Eventually([&] { return limiter.waiting() == 1; }));
  auto small = std::async(std::launch::async, [&] { return limiter.Acquire(*Context::Background(), 1); });
  ASSERT_TRUE(Eventually([&] { return limiter.waiting() == 2; }));
  // With 1 of 2 units used, the head needing 2 cannot fit but the request for 1 can. Removing the
  // head admits it without any Release.
  big_ctx->Cancel();
  ASSERT_EQ(small.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(small.get().ok());
  EXPECT_TRUE(big.get().IsCancelled());
}

TEST(LimiterTest, CapacityBelowOneAdmitsNothingUntilTheDeadline) {
  // With nothing used, a request for 1 is compared with 0 or -3 free units and never fits, so
  // Acquire queues and only the deadline ends the wait.
  for (int64_t capacity : {0, -3}) {
    Limiter limiter(capacity);
    EXPECT_FALSE(limiter.TryAcquire());
    auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() + 100ms);
    const auto start = std::chrono::steady_clock::now();
    Error err = limiter.Acquire(*ctx);
    EXPECT_TRUE(err.IsDeadlineExceeded()) << capacity;
    EXPECT_EQ(err.message(), "context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(LimiterTest, ConcurrentUseNeverExceedsCapacity) {
  Limiter limiter(3);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(limiter.Acquire(*Context::Background()).ok());
        const int now = running.fetch_add(1) + 1;
        int seen = peak.load();
        // A failed exchange reloads seen, so the loop ends once the stored peak is at least now,
        // whichever thread stored it.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Must come before Release: otherwise a newly admitted thread could be counted beside this
        // one, and the peak could read 4 with only 3 units handed out.
        running.fetch_sub(1);
        limiter.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  // An upper bound only, since scheduling may never bring three threads together.
  EXPECT_LE(peak.load(), 3);
  EXPECT_TRUE(limiter.TryAcquire(3));
}

// Outcomes of queued requests, in the order their callbacks ran.
struct Outcomes {
  // Callbacks run on whichever thread releases or cancels, so writes to seen need the lock.
  Mutex mu;
  std::vector<std::string> seen;

  std::function<void(bool)> For(std::string name) {
    // The callback keeps a bare pointer to this object, which must therefore outlive every request
    // given one. A grant for "b" is recorded as "b+", a refusal as "b-".
    return [this, name](bool granted) {
      MutexLock lock(mu);
      seen.push_back(name + (granted ? "+" : "-"));
    };
  }
  std::vector<std::string> Get() {
    MutexLock lock(mu);
    return seen;
  }
};

TEST(LimiterTest, EnqueuedRequestsKeepTheirPlaceBesideBlockedCallers) {
  Limiter limiter(1);
  Outcomes outcomes;
  auto ctx = Context::Background();
  EXPECT_EQ(limiter.Enqueue(*ctx, 1, outcomes.For("a")), Limiter::Admission::kGranted);
  EXPECT_EQ(limiter.Enqueue(*ctx, 1, outcomes.For("b")), Limiter::Admission::kQueued);
  auto blocked = std::async(std::launch::async, [&] {
    Error err = limiter.Acquire(*ctx);
    outcomes.For("c")(err.ok());
    return err;
  });
  // "c" must be in line before "d" asks, or their order would be left to chance.
  ASSERT_TRUE(Eventually([&] { return limiter.waiting() == 2; }));
  EXPECT_EQ(limiter.Enqueue(*ctx, 1, outcomes.For("d")), Limiter::Admission::kQueued);
  EXPECT_TRUE(outcomes.Get().empty());  // "a" was granted at once: no callback

  // Each release hands the unit to the next in line: the callback of a
  // queued request runs on the releasing thread before Release returns.
  limiter.Release();
  EXPECT_EQ(outcomes.Get(), (std::vector<std::string>{"b+"}));
  limiter.Release();
  // The future is ready only after "c+" has been recorded, so the next release cannot put "d+"
  // ahead of it.
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get().ok());
  limiter.Release();
  EXPECT_EQ(outcomes.Get(), (std::vector<std::string>{"b+", "c+", "d+"}));
  // The unit passed straight to "d", which still holds it.
  EXPECT_FALSE(limiter.TryAcquire());
  limiter.Release();
  EXPECT_TRUE(limiter.TryAcquire());
}

TEST(LimiterTest, EnqueuedRequestIsRefusedWhenItsContextEnds) {
  Limiter limiter(1);
  Outcomes outcomes;
  ASSERT_TRUE(limiter.TryAcquire());
  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  // An ended context is refused at once, even with units free.
  Limiter free(5);
  EXPECT_EQ(free.Enqueue(*ended, 1, outcomes.For("x")), Limiter::Admission::kRefused);

  auto ctx = Context::WithCancel(Context::Background());
  EXPECT_EQ(limiter.Enqueue(*ctx, 1, outcomes.For("a")), Limiter::Admission::kQueued);
  EXPECT_EQ(limiter.Enqueue(*Context::Background(), 1, outcomes.For("b")), Limiter::Admission::kQueued);
  // Removing "a" makes "b" the head, but the unit is still taken, so "b" stays queued.
  ctx->Cancel();
  EXPECT_EQ(outcomes.Get(), (std::vector<std::string>{"a-"}));
  EXPECT_EQ(limiter.waiting(), 1u);
  limiter.Release();  // the refused request left the line: "b" is next
  EXPECT_EQ(outcomes.Get(), (std::vector<std::string>{"a-", "b+"}));
  EXPECT_TRUE(free.TryAcquire(5));
}

TEST(LimiterTest, EnqueueRacingCancellationAndReleaseDecidesExactlyOnce) {
  // Enqueueing, releasing and cancelling on several threads: every request
  // hears exactly one outcome, and the units add up afterwards.
  for (int round = 0; round < 50; ++round) {
    Limiter limiter(2);
    auto ctx = Context::WithCancel(Context::Background());
    std::atomic<int> outcomes{0};
    std::atomic<int> held{0};  // units granted and not yet given back
    auto heard = [&](bool granted) {
      // Counted before the outcome is, so once all outcomes are in, held is complete too.
      if (granted) held.fetch_add(1);
      outcomes.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          const Limiter::Admission a = limiter.Enqueue(*ctx, 1, heard);
          // Enqueue runs the callback only for queued requests, so immediate answers are counted
          // here.
          if (a != Limiter::Admission::kQueued) heard(a == Limiter::Admission::kGranted);
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        int h = held.load();
        // Claims a unit from held before releasing it, so no unit is given back twice. With none
        // held, the turn is skipped.
        if (h > 0 && held.compare_exchange_strong(h, h - 1)) limiter.Release();
      }
      ctx->Cancel();
    });
    for (auto& t : threads) t.join();
    // Three threads with 20 requests each make 60 outcomes.
    ASSERT_TRUE(Eventually([&] { return outcomes.load() == 60; })) << round;
    EXPECT_EQ(limiter.waiting(), 0u);
    EXPECT_LE(held.load(), 2);
    // Gives back whatever is left, from 0 to 2 units, so that the full capacity must be free.
    limiter.Release(held.load());
    EXPECT_TRUE(limiter.TryAcquire(2)) << round;
  }
}

}  // namespace
}  // namespace quarnix
