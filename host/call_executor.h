// CallExecutor runs the host's calls on threads of its own, so that the RPC
// library's callback threads never block on query or health work. Every
// task starts at once: an idle worker takes it, else a new worker (named
// "call-worker") is started. So there are as many workers as calls were in
// flight together, and no more: a worker that has had nothing to do for the
// idle time (kIdleTime, 10 s) ends, and an idle process has none; when the
// last one ends, the C library's heap and the warm cache of large buffers
// (base/page_memory.h) give their free pages back.
//
// A task that finds no idle worker when no new one can be started (the
// system is out of threads) is refused: Run returns the error and keeps
// nothing, so that the caller can end the call it stands for.
//
// The destructor waits for every submitted task to finish (each one ends an
// RPC, which the server waits for when it shuts down), then joins the
// workers.
//
// Thread-safe: Run may be called from any thread.
#ifndef QUARNIX_HOST_CALL_EXECUTOR_H_
#define QUARNIX_HOST_CALL_EXECUTOR_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace quarnix {

class CallExecutor {
 public:
  // How long a worker waits for a task before it ends.
  static constexpr std::chrono::seconds kIdleTime{10};

  explicit CallExecutor(std::chrono::steady_clock::duration idle_time = kIdleTime) : idle_time_(idle_time) {}
  ~CallExecutor();

  CallExecutor(const CallExecutor&) = delete;
  CallExecutor& operator=(const CallExecutor&) = delete;

  // Starts `task` on an idle worker or a new one. Error, with `task` not
  // kept: "cannot start thread call-worker: <why>".
  Error Run(std::function<void()> task);

  // Workers running now, busy or idle; for tests.
  size_t WorkerCount() const;

 private:
  void Work();

  const std::chrono::steady_clock::duration idle_time_;
  mutable Mutex mu_;
  CondVar wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<Thread> workers_ GUARDED_BY(mu_);
  // The last worker that ended for being idle; joined by the next one that
  // ends, or by the destructor.
  Thread ended_ GUARDED_BY(mu_);
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_CALL_EXECUTOR_H_
