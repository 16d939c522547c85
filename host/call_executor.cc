#include "host/call_executor.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <utility>

namespace quarnix {

CallExecutor::~CallExecutor() {
  std::vector<std::thread> workers;
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
    ended.swap(ended_);
  }
  wake_.notify_all();
  for (std::thread& worker : workers) worker.join();
  if (ended.joinable()) ended.join();
}

void CallExecutor::Run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(task));
  // Every queued task needs an idle worker of its own, or a new one.
  if (queue_.size() > idle_) {
    workers_.emplace_back([this] { Work(); });
  } else {
    wake_.notify_one();
  }
}

size_t CallExecutor::WorkerCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_.size();
}

void CallExecutor::Work() {
  pthread_setname_np(pthread_self(), "call-worker");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_time_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (woken) continue;
    // Idle for too long: this worker ends. Its thread goes to ended_, and
    // the one there before is joined.
    const auto self = std::find_if(workers_.begin(), workers_.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    std::iter_swap(self, workers_.end() - 1);
    std::thread previous = std::exchange(ended_, std::move(workers_.back()));
    workers_.pop_back();
    const bool last = workers_.empty();
    lock.unlock();
    if (previous.joinable()) previous.join();
#if defined(__GLIBC__)
    // No call for the idle time: the C library's heap gives back the free
    // pages that the calls' buffers left in its arenas (libcurl's receive
    // buffers, message buffers), which it would otherwise keep for good.
    if (last) malloc_trim(0);
#endif
    return;
  }
}

}  // namespace quarnix
