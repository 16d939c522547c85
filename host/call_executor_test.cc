#include "host/call_executor.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "base/testing/thread_count.h"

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
    executor.Run([&] {
      ++running;
      released.wait();
    });
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 4; }));
  EXPECT_EQ(executor.WorkerCount(), 4u);
  EXPECT_EQ(ThreadCount(), before + 4);
  release.set_value();

  EXPECT_TRUE(Eventually([&] { return executor.WorkerCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; })) << ThreadCount() << " " << before;

  std::promise<void> ran;
  executor.Run([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace quarnix
