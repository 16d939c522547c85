/*
 * Schedule puts tasks in a map ordered by due time and wakes the one background thread, whose Run
 * loop sleeps until the earliest is due and then calls it.
 */
#include "host/disposal_timer.h"

namespace quarnix {

DisposalTimer::DisposalTimer() : thread_([this](std::stop_token stop) { Run(stop); }) {}

DisposalTimer::~DisposalTimer() {
  thread_.request_stop();
  thread_.join();
}

void DisposalTimer::Schedule(Clock::duration delay, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.emplace(std::make_pair(Clock::now() + delay, next_seq_++), std::move(task));
  }
  wake_.notify_all();
}

void DisposalTimer::Run(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    if (tasks_.empty()) {
      wake_.wait(lock, stop, [this] { return !tasks_.empty(); });
      continue;
    }
    auto first = tasks_.begin();
    Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      // Wakes early for a new task or a stop; the loop looks again either way.
      wake_.wait_until(lock, stop, due, [this, due] { return tasks_.begin()->first.first < due; });
      continue;
    }
    // The task is moved out and its entry erased before the mutex is released, so a running task
    // may itself call Schedule without deadlocking.
    std::function<void()> task = std::move(first->second);
    tasks_.erase(first);
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace quarnix
