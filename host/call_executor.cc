#include "host/call_executor.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "base/page_memory.h"

namespace quarnix {

CallExecutor::~CallExecutor() {
  std::vector<Thread> workers;
  Thread ended;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
    ended = std::move(ended_);
  }
  wake_.notify_all();
  for (Thread& worker : workers) worker.Join();
  ended.Join();
}

Error CallExecutor::Run(std::function<void()> task) {
  MutexLock lock(mu_);
  // Every queued task needs an idle worker of its own, or a new one. The new
  // one waits for the lock, so the task is queued before it looks.
  if (queue_.size() >= idle_) {
    Result<Thread> worker = Thread::Start({"call-worker"}, [this] { Work(); });
    if (!worker.ok()) return worker.error();
    workers_.push_back(std::move(worker).value());
  } else {
    wake_.notify_one();
  }
  queue_.push_back(std::move(task));
  return Error();
}

size_t CallExecutor::WorkerCount() const {
  MutexLock lock(mu_);
  return workers_.size();
}

void CallExecutor::Work() {
  MutexLock lock(mu_);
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
    const bool woken =
        wake_.wait_for(lock, idle_time_, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    --idle_;
    if (woken) continue;
    // Idle for too long: this worker ends. Its thread goes to ended_, and
    // the one there before is joined.
    const auto self = std::find_if(workers_.begin(), workers_.end(), [](const Thread& t) { return t.IsCurrent(); });
    std::iter_swap(self, workers_.end() - 1);
    Thread previous = std::exchange(ended_, std::move(workers_.back()));
    workers_.pop_back();
    const bool last = workers_.empty();
    lock.unlock();
    previous.Join();
    if (last) {
      // No call for the idle time: the warm buffers kept for the next large
      // answer go back to the system, and so do the free pages that the
      // calls' buffers left in the C library's arenas (libcurl's receive
      // buffers, message buffers), which it would otherwise keep for good.
      PageMemory::Default().DropWarm();
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
    }
    return;
  }
}

}  // namespace quarnix
