// TimerThread runs tasks at given time points on one thread of its own: the
// deadlines of call contexts (one process-wide timer) and the disposal of
// replaced data-source instances (one timer per instance cache) use it.
//
// The thread starts with the first Schedule, so a timer that is never used
// costs no thread. Tasks run one at a time, in order of their time points
// (equal times in the order scheduled), without any lock of the timer held;
// a task that blocks delays the ones after it, so tasks must be short. A
// task may schedule and cancel tasks of its own timer.
//
// A new thread takes the name of the one that makes it, so the timer names
// its own.
//
// Destroying the timer stops its thread: tasks not yet due are dropped, and
// a task already running is waited for. A timer must not be destroyed by one
// of its own tasks.
//
// Thread-safety: Schedule and Cancel may be called from any thread,
// concurrently with each other and with running tasks.
#ifndef QUARNIX_BASE_TIMER_THREAD_H_
#define QUARNIX_BASE_TIMER_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace quarnix {

class TimerThread {
 public:
  using Clock = std::chrono::steady_clock;

  // Names a scheduled task for Cancel.
  struct TaskId {
    Clock::time_point when;
    uint64_t sequence = 0;
  };

  // `name` names the thread (at most 15 bytes are kept), so that it tells
  // apart from the thread that happened to start it.
  explicit TimerThread(std::string name) : name_(std::move(name)) {}
  ~TimerThread();

  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Runs `task` once at `when` (at once when `when` has passed).
  TaskId Schedule(Clock::time_point when, std::function<void()> task);

  // Drops a task that has not started yet; false when it has started, has
  // run or was cancelled before.
  bool Cancel(const TaskId& id);

 private:
  void Run(std::stop_token stop);

  const std::string name_;
  Mutex mu_;
  // Not a CondVar: the wait ends at the thread's stop request too, which
  // only std::condition_variable_any takes; an idle timer's wait is no
  // blocking that the block profile should show.
  std::condition_variable_any wake_;
  // Tasks by time point; the sequence number keeps equal times in order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_ GUARDED_BY(mu_);
  uint64_t next_sequence_ GUARDED_BY(mu_) = 0;
  // Started by the first Schedule. Last member: destroyed first, so the
  // thread ends before the state above goes.
  std::jthread thread_ GUARDED_BY(mu_);
};

}  // namespace quarnix

#endif  // QUARNIX_BASE_TIMER_THREAD_H_
