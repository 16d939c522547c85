// The locks and the condition variable of our code: Mutex, SharedMutex (many
// readers or one writer) and CondVar. They feed the process's
// lock-contention and blocking profiles (base/sync_profile.h); otherwise
// they are std::mutex, std::shared_mutex and std::condition_variable, and
// ThreadSanitizer sees them as such. UnprofiledMutex is for the profilers'
// own records only.
//
// With both profile rates at 0 (the default), locking costs one relaxed
// load and one predictable branch more than std::mutex, and a wait the
// same more than std::condition_variable. With the mutex rate set, a lock
// that is taken tries first and times only a contended acquisition; with
// the block rate set, every wait that blocks is timed.
//
// Each lock is a capability of the thread-safety analysis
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
#include <shared_mutex>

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

  // Tells the analysis that this lock is held where it cannot see so: data
  // of one object guarded by another object's lock, taken under another
  // name. Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  void LockProfiled();

  std::mutex mu_;
};

// A lock that many readers may hold at once, or one writer. Profiled as
// Mutex is: an acquisition of either kind that has to wait is recorded.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  QUARNIX_LOCK_INLINE void lock() ACQUIRE() {
    if (WaitProfileRate(WaitKind::kMutex) == 0) [[likely]] {
      mu_.lock();
      return;
    }
    LockProfiled(false);
  }
  void unlock() RELEASE() { mu_.unlock(); }
  // As Mutex::AssertHeld.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  QUARNIX_LOCK_INLINE void lock_shared() ACQUIRE_SHARED() {
    if (WaitProfileRate(WaitKind::kMutex) == 0) [[likely]] {
      mu_.lock_shared();
      return;
    }
    LockProfiled(true);
  }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

  // As Mutex::AssertHeld, for a lock held at least shared.
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  void LockProfiled(bool shared);

  std::shared_mutex mu_;
};

// Holds a SharedMutex shared (ReaderLock) or alone (WriterLock) for a scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  QUARNIX_LOCK_INLINE explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  QUARNIX_LOCK_INLINE explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// The lock of the profilers' own records, and nothing else: recording a
// wait takes it, so a profiled lock there would record itself, and the heap
// profiler takes it inside operator new, where a recorded wait would
// allocate. Otherwise as Mutex, with no profiling.
class CAPABILITY("mutex") UnprofiledMutex {
 public:
  UnprofiledMutex() = default;
  UnprofiledMutex(const UnprofiledMutex&) = delete;
  UnprofiledMutex& operator=(const UnprofiledMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY UnprofiledLock {
 public:
  explicit UnprofiledLock(UnprofiledMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UnprofiledLock() RELEASE() { mu_.unlock(); }
  UnprofiledLock(const UnprofiledLock&) = delete;
  UnprofiledLock& operator=(const UnprofiledLock&) = delete;

 private:
  UnprofiledMutex& mu_;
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
