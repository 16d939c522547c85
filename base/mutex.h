// A mutex and a condition variable that feed the process's lock-contention
// and blocking profiles (base/sync_profile.h); otherwise std::mutex and
// std::condition_variable.
//
// With both profile rates at 0 (the default), locking costs one relaxed
// load and one predictable branch more than std::mutex, and a wait the
// same more than std::condition_variable. With the mutex rate set, a lock
// that is taken tries first and times only a contended acquisition; with
// the block rate set, every wait is timed.
//
// Mutex meets the Lockable requirements, so std::lock_guard<Mutex> and
// std::unique_lock<Mutex> work. CondVar waits with a std::unique_lock<Mutex>.
//
// Thread-safety: as std::mutex and std::condition_variable.
#ifndef QUARNIX_BASE_MUTEX_H_
#define QUARNIX_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/sync_profile.h"

namespace quarnix {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    if (WaitProfileRate(WaitKind::kMutex) == 0) [[likely]] {
      mu_.lock();
      return;
    }
    LockProfiled();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  friend class CondVar;
  void LockProfiled();

  std::mutex mu_;
};

class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // As std::condition_variable's wait with a predicate.
  template <typename Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    // Only a wait that blocks is timed; the predicate runs once when it
    // need not.
    const bool timed = WaitProfileRate(WaitKind::kBlock) != 0 && !ready();
    const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    std::unique_lock<std::mutex> native(lock.mutex()->mu_, std::adopt_lock);
    cv_.wait(native, ready);
    native.release();
    if (timed) Blocked(start);
  }

 private:
  static void Blocked(std::chrono::steady_clock::time_point start);

  std::condition_variable cv_;
};

}  // namespace quarnix

#endif  // QUARNIX_BASE_MUTEX_H_
