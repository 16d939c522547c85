#include "base/timer_thread.h"

#include "base/testing/thread_count.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/testing/thread_count.h"

namespace quarnix {
namespace {

using namespace std::chrono_literals;
using Clock = TimerThread::Clock;

// What tasks record, with a bounded wait for a number of records.
class Log {
 public:
  void Add(int v) {
    MutexLock lock(mu_);
    values_.push_back(v);
    changed_.notify_all();
  }
  std::vector<int> WaitFor(size_t count) {
    MutexLock lock(mu_);
    changed_.wait_for(lock, 60s, [&] { return values_.size() >= count; });
    return values_;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  std::vector<int> values_;
};

// The timer threads of the tests.
int ThreadCount() { return testing::ThreadsNamed("test-timer"); }

TEST(TimerThreadTest, RunsTasksInOrderOfTheirTimePoints) {
  TimerThread timer("test-timer");
  Log log;
  // All due already, so the order is the time points' alone; equal times
  // keep the order in which they were scheduled. The first task, the
  // earliest, holds the thread until all are scheduled.
  const Clock::time_point base = Clock::now() - 1h;
  Mutex mu;
  CondVar cv;
  bool all_scheduled = false;
  timer.Schedule(base - 1s, [&] {
    MutexLock lock(mu);
    cv.wait_for(lock, 60s, [&] { return all_scheduled; });
  });
  const std::vector<std::pair<int, Clock::duration>> tasks = {
      {3, 3s}, {1, 1s}, {4, 3s}, {2, 2s}, {5, 3s}, {0, 0s},
  };
  for (const auto& [value, offset] : tasks) timer.Schedule(base + offset, [&log, v = value] { log.Add(v); });
  {
    MutexLock lock(mu);
    all_scheduled = true;
    cv.notify_all();
  }
  EXPECT_EQ(log.WaitFor(tasks.size()), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(TimerThreadTest, CancelDropsOnlyTasksThatHaveNotStarted) {
  TimerThread timer("test-timer");
  Log log;
  const TimerThread::TaskId later = timer.Schedule(Clock::now() + 1h, [&log] { log.Add(1); });
  const TimerThread::TaskId now = timer.Schedule(Clock::now() - 1s, [&log] { log.Add(2); });
  EXPECT_EQ(log.WaitFor(1), std::vector<int>{2});
  EXPECT_FALSE(timer.Cancel(now));  // has run
  EXPECT_TRUE(timer.Cancel(later));
  EXPECT_FALSE(timer.Cancel(later));  // cancelled before
  // A later task behind the cancelled one still runs.
  timer.Schedule(Clock::now(), [&log] { log.Add(3); });
  EXPECT_EQ(log.WaitFor(2), (std::vector<int>{2, 3}));
}

TEST(TimerThreadTest, TasksMayScheduleAndCancelOnTheirOwnTimer) {
  TimerThread timer("test-timer");
  Log log;
  timer.Schedule(Clock::now(), [&] {
    const TimerThread::TaskId dropped = timer.Schedule(Clock::now() + 1h, [&log] { log.Add(0); });
    log.Add(timer.Cancel(dropped) ? 1 : -1);
    timer.Schedule(Clock::now(), [&log] { log.Add(2); });
  });
  EXPECT_EQ(log.WaitFor(2), (std::vector<int>{1, 2}));
}

TEST(TimerThreadTest, TheThreadStartsWithTheFirstTaskAndEndsWithTheTimer) {
  const int before = ThreadCount();
  {
    TimerThread timer("test-timer");
    EXPECT_EQ(ThreadCount(), before);
    Log log;
    timer.Schedule(Clock::now(), [&log] { log.Add(1); });
    log.WaitFor(1);
    EXPECT_EQ(ThreadCount(), before + 1);
  }
  // The joined thread leaves the count a moment after join returns.
  const Clock::time_point deadline = Clock::now() + 60s;
  while (ThreadCount() != before && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ThreadCount(), before);
}

TEST(TimerThreadTest, DestructionWaitsForTheRunningTaskAndDropsTheRest) {
  auto timer = std::make_unique<TimerThread>("test-timer");
  Mutex mu;
  CondVar cv;
  bool started = false, released = false;
  std::atomic<bool> finished{false}, later_ran{false};
  timer->Schedule(Clock::now(), [&] {
    MutexLock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return released; });
    finished = true;
  });
  timer->Schedule(Clock::now() + 1h, [&] { later_ran = true; });
  {
    MutexLock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return started; }));
  }
  std::thread destroyer([&] { timer.reset(); });
  {
    MutexLock lock(mu);
    released = true;
    cv.notify_all();
  }
  destroyer.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(later_ran);
}

// A thread inherits the name of its maker; the timer's thread must say what
// it is whichever thread scheduled first.
TEST(TimerThreadTest, ItsThreadCarriesTheTimersNameNotItsMakers) {
  TimerThread timer("deadline-timer-and-more");
  std::string seen;
  std::thread maker([&] {
    pthread_setname_np(pthread_self(), "call-worker");
    Mutex mu;
    CondVar done;
    bool ran = false;
    timer.Schedule(Clock::now(), [&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      MutexLock lock(mu);
      seen = name;
      ran = true;
      done.notify_all();
    });
    MutexLock lock(mu);
    done.wait_for(lock, 60s, [&] { return ran; });
  });
  maker.join();
  EXPECT_EQ(seen, "deadline-timer-");
}

}  // namespace
}  // namespace quarnix
