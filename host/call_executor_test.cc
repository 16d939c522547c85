#include "host/call_executor.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/page_memory.h"
#include "base/testing/eventually.h"
#include "base/testing/thread_count.h"
#include "base/testing/thread_start_fault.h"

namespace quarnix {
namespace {

using namespace std::chrono_literals;

// The executor's worker threads.
size_t ThreadCount() { return static_cast<size_t>(testing::ThreadsNamed("call-worker")); }

using testing::Eventually;

// Tasks in flight together get a worker each; once idle for the idle time,
// the workers end and their threads are gone. Later tasks start new ones.
TEST(CallExecutor, WorkersFollowTheCallsInFlightAndEndWhenIdle) {
  const size_t before = ThreadCount();
  CallExecutor executor(50ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(executor.Run([&] {
      ++running;
      released.wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 4; }));
  EXPECT_EQ(executor.WorkerCount(), 4u);
  EXPECT_EQ(ThreadCount(), before + 4);
  release.set_value();

  EXPECT_TRUE(Eventually([&] { return executor.WorkerCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; })) << ThreadCount() << " " << before;

  std::promise<void> ran;
  ASSERT_FALSE(executor.Run([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

// An idle process keeps no warm buffers: when the last worker ends, the
// pages that a call's large buffers left warm go back to the system.
TEST(CallExecutor, TheLastIdleWorkerGivesTheWarmBuffersBack) {
  CallExecutor executor(50ms);
  PageMemory& memory = PageMemory::Default();
  std::promise<size_t> warm;
  ASSERT_FALSE(executor.Run([&] {
    memory.Unmap(memory.Map(size_t{1} << 20), /*warm=*/true);
    warm.set_value(memory.WarmBytes());
  }));
  EXPECT_GT(warm.get_future().get(), 0u);
  EXPECT_TRUE(Eventually([&] { return executor.WorkerCount() == 0 && memory.WarmBytes() == 0; }))
      << memory.WarmBytes() << " bytes warm";
}

// Without a thread to be had, a task that no idle worker can take is refused
// and not kept; one that an idle worker takes needs no new thread.
TEST(CallExecutor, ATaskThatGetsNoThreadIsRefusedAndNotKept) {
  CallExecutor executor;
  std::atomic<int> refused_ran{0};
  {
    testing::FailThreadStarts fail("call-worker");
    const Error refused = executor.Run([&] { ++refused_ran; });
    EXPECT_EQ(refused.message(), "cannot start thread call-worker: Resource temporarily unavailable");
    EXPECT_EQ(executor.WorkerCount(), 0u);
  }
  // Threads again: one worker runs a task, then waits idle for the next.
  std::promise<void> first;
  ASSERT_FALSE(executor.Run([&] { first.set_value(); }));
  ASSERT_EQ(first.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] { return executor.WorkerCount() == 1u; }));
  {
    testing::FailThreadStarts fail("call-worker");
    // The idle worker takes one task; the second finds none idle.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> taken;
    Error first_error;
    // The idle worker may not yet count as idle when the first task comes
    // (it is between its last task and its wait): then that task is refused
    // too, and is tried again once the worker waits.
    ASSERT_TRUE(Eventually([&] {
      // The task keeps its own handle of `released`: it may still be in
      // wait() when this block's ends.
      first_error = executor.Run([&taken, released] {
        taken.set_value();
        released.wait();
      });
      return first_error.ok();
    }));
    ASSERT_EQ(taken.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(executor.Run([&] { ++refused_ran; }));
    release.set_value();
  }
  // A refused task never runs later: a task after it runs alone.
  std::promise<void> last;
  ASSERT_FALSE(executor.Run([&] { last.set_value(); }));
  ASSERT_EQ(last.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(refused_ran.load(), 0);
}

}  // namespace
}  // namespace quarnix
