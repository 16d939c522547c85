// The one mutex and condition variable of our code. They feed the process's
// lock-contention and blocking profiles (base/sync_profile.h); otherwise
// they are std::mutex and std::condition_variable, and ThreadSanitizer sees
// them as such.
//
// With both profile rates at 0 (the default), locking costs one relaxed
// load and one predictable branch more than std::mutex, and a wait the
// same more than std::condition_variable. With the mutex rate set, a lock
// that is taken tries first and times only a contended acquisition; with
// the block rate set, every wait that blocks is timed.
//
// Mutex is a capability of the thread-safety analysis
// (base/thread_annotations.h): data names it with GUARDED_BY, functions
// with REQUIRES and EXCLUDES. MutexLock holds it for a scope, and may give
// it back and take it again before the scope ends; CondVar waits with a
// MutexLock. Mutex meets the Lockable requirements too, for the few places
// that need a standard lock type.
//
// The lock and wait functions are inlined into their callers: a recorded
// wait's stack starts at the function that locked or waited.
//
// Thread-safety: as std::mutex and std::condition_variable.
#ifndef QUARNIX_BASE_MUTEX_H_
#define QUARNIX_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/sync_profile.h"
#include "base/thread_annotations.h"

#define QUARNIX_LOCK_INLINE [[gnu::always_inline]] inline

namespace quarnix {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  QUARNIX_LOCK_INLINE void lock() ACQUIRE() {
    if (WaitProfileRate(WaitKind::kMutex) == 0) [[likely]] {
      mu_.lock();
      return;
    }
    LockProfiled();
  }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  void LockProfiled();

  std::mutex mu_;
};

// Holds a Mutex from its construction to the end of its scope, unless
// given back earlier with unlock() (and maybe taken again with lock()).
class SCOPED_CAPABILITY MutexLock {
 public:
  QUARNIX_LOCK_INLINE explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu_->lock(); }
  ~MutexLock() RELEASE() {
    if (locked_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  QUARNIX_LOCK_INLINE void lock() ACQUIRE() {
    mu_->lock();
    locked_ = true;
  }
  void unlock() RELEASE() {
    locked_ = false;
    mu_->unlock();
  }
  bool owns_lock() const { return locked_; }
  Mutex* mutex() const { return mu_; }

 private:
  Mutex* mu_;
  bool locked_ = true;
};

// The waits give back the lock while they block and hold it again when they
// return, as std::condition_variable's do; the lock must be held.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  QUARNIX_LOCK_INLINE void wait(MutexLock& lock) {
    const auto start = BlockStart();
    std::unique_lock<std::mutex> native = Native(lock);
    cv_.wait(native);
    native.release();
    BlockEnd(start);
  }
  // As std::condition_variable's wait with a predicate. The predicate runs
  // with the lock held.
  // The analysis cannot see that the predicate runs with the lock held: a
  // predicate that reads guarded data says so with REQUIRES.
  template <typename Predicate>
  QUARNIX_LOCK_INLINE void wait(MutexLock& lock, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    // Only a wait that blocks is timed; the predicate runs once when it
    // need not.
    const auto start = WaitProfileRate(WaitKind::kBlock) != 0 && !ready() ? Now() : kNotTimed;
    std::unique_lock<std::mutex> native = Native(lock);
    cv_.wait(native, ready);
    native.release();
    BlockEnd(start);
  }

  template <typename Clock, typename Duration>
  QUARNIX_LOCK_INLINE std::cv_status wait_until(MutexLock& lock,
                                                const std::chrono::time_point<Clock, Duration>& deadline) {
    const auto start = BlockStart();
    std::unique_lock<std::mutex> native = Native(lock);
    const std::cv_status status = cv_.wait_until(native, deadline);
    native.release();
    BlockEnd(start);
    return status;
  }
  // Returns the predicate's last result: false when the deadline passed first.
  template <typename Clock, typename Duration, typename Predicate>
  QUARNIX_LOCK_INLINE bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                                      Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    const auto start = WaitProfileRate(WaitKind::kBlock) != 0 && !ready() ? Now() : kNotTimed;
    std::unique_lock<std::mutex> native = Native(lock);
    const bool result = cv_.wait_until(native, deadline, ready);
    native.release();
    BlockEnd(start);
    return result;
  }

  template <typename Rep, typename Period>
  QUARNIX_LOCK_INLINE std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout);
  }
  template <typename Rep, typename Period, typename Predicate>
  QUARNIX_LOCK_INLINE bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                                    Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(ready));
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr TimePoint kNotTimed{};

  static TimePoint Now() { return std::chrono::steady_clock::now(); }
  static TimePoint BlockStart() { return WaitProfileRate(WaitKind::kBlock) != 0 ? Now() : kNotTimed; }
  QUARNIX_LOCK_INLINE static void BlockEnd(TimePoint start) {
    if (start != kNotTimed) Blocked(start);
  }
  static std::unique_lock<std::mutex> Native(MutexLock& lock) {
    return std::unique_lock<std::mutex>(lock.mutex()->mu_, std::adopt_lock);
  }
  static void Blocked(TimePoint start);

  std::condition_variable cv_;
};

}  // namespace quarnix

#undef QUARNIX_LOCK_INLINE

#endif  // QUARNIX_BASE_MUTEX_H_
