// Thread: a joinable thread of our own, started with a name (what `ps`, the
// profiles and the execution trace show) and, where asked, a stack size.
//
// Unlike std::thread, a start that the system refuses (too many threads, no
// memory for a stack) is an Error, never an exception: code that runs where
// nothing may throw (the RPC library's callback threads) answers it, and
// nothing is left half started. Every thread of the plugin's workers starts
// here (CallExecutor, the query fan-out, the multiplexed session).
//
// A Thread still joinable when destroyed or assigned to is joined first.
//
// Thread-compatible: one owner starts, moves, joins and destroys a Thread;
// IsCurrent may be asked from any thread while the owner does not change it.
#ifndef QUARNIX_BASE_THREAD_H_
#define QUARNIX_BASE_THREAD_H_

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace quarnix {

class Thread {
 public:
  struct Options {
    // The thread's name; the system keeps its first 15 bytes.
    std::string_view name;
    // The size of its stack; 0 takes the system's default (the size of the
    // main thread's stack limit, often 8 MiB).
    size_t stack_bytes = 0;
  };

  // Runs `fn` on a new thread. Error: "cannot start thread <name>: <why>",
  // with the system's errno kept (EAGAIN when it is out of threads).
  static Result<Thread> Start(const Options& options, std::function<void()> fn);

  Thread() = default;
  ~Thread() { Join(); }
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Whether a thread was started and not yet joined.
  bool joinable() const { return started_; }
  // Waits until the thread's function has returned; nothing when not joinable.
  void Join();
  // Whether the calling thread is this one.
  bool IsCurrent() const;

 private:
  explicit Thread(pthread_t id) : id_(id), started_(true) {}

  pthread_t id_{};
  bool started_ = false;
};

// For tests: a fault injected into thread starts. While one is set, Start
// asks it first and, when it says so, fails as the system would when out of
// threads (EAGAIN), without starting anything.
class ThreadStartFault {
 public:
  virtual ~ThreadStartFault() = default;
  virtual bool Fails(std::string_view name) = 0;
};

// Sets the fault (nullptr: none). The caller keeps it alive while it is set.
void SetThreadStartFaultForTesting(ThreadStartFault* fault);

}  // namespace quarnix

#endif  // QUARNIX_BASE_THREAD_H_
