#include "base/timer_thread.h"

#include <pthread.h>

namespace quarnix {

TimerThread::~TimerThread() {
  // The stop request wakes the thread from any of its waits.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

TimerThread::TaskId TimerThread::Schedule(Clock::time_point when, std::function<void()> task) {
  TaskId id{when, 0};
  {
    MutexLock lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    id.sequence = next_sequence_++;
    tasks_.emplace(std::make_pair(when, id.sequence), std::move(task));
  }
  wake_.notify_all();
  return id;
}

bool TimerThread::Cancel(const TaskId& id) {
  MutexLock lock(mu_);
  return tasks_.erase(std::make_pair(id.when, id.sequence)) > 0;
}

void TimerThread::Run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    if (tasks_.empty()) {
      wake_.wait(lock, stop, [this]() REQUIRES(mu_) { return !tasks_.empty(); });
      continue;
    }
    auto first = tasks_.begin();
    // A copy: Cancel may erase the entry while the thread waits.
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      // Wakes early for an earlier task, an emptied queue or a stop; the
      // loop looks again either way.
      wake_.wait_until(lock, stop, due,
                       [this, due]() REQUIRES(mu_) { return tasks_.empty() || tasks_.begin()->first.first < due; });
      continue;
    }
    std::function<void()> task = std::move(first->second);
    tasks_.erase(first);
    lock.unlock();
    task();
    task = nullptr;  // whatever it holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace quarnix
