// CallExecutor runs the host's calls on threads of its own, so that the RPC
// library's callback threads never block on query or health work. Every
// task starts at once: when no worker is idle a new one is made, and workers
// stay for later calls, so the pool is as large as the most calls ever in
// flight together.
//
// The destructor waits for every submitted task to finish (each one ends an
// RPC, which the server waits for when it shuts down), then joins the
// workers.
//
// Thread-safe: Run may be called from any thread.
#ifndef QUARNIX_HOST_CALL_EXECUTOR_H_
#define QUARNIX_HOST_CALL_EXECUTOR_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarnix {

class CallExecutor {
 public:
  CallExecutor() = default;
  ~CallExecutor();

  CallExecutor(const CallExecutor&) = delete;
  CallExecutor& operator=(const CallExecutor&) = delete;

  void Run(std::function<void()> task);

  // Threads made so far; for tests.
  size_t WorkerCount() const;

 private:
  void Work();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> workers_;         // guarded by mu_
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_CALL_EXECUTOR_H_
