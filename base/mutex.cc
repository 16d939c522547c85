#include "base/mutex.h"

namespace quarnix {

namespace {

int64_t NanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the call before it from becoming a jump, which would take this
// function's frame off the recorded stack.
inline void NotATailCall() { asm volatile(""); }

}  // namespace

void Mutex::LockProfiled() {
  if (mu_.try_lock()) return;
  const auto start = std::chrono::steady_clock::now();
  mu_.lock();
  // Leaves out LockProfiled; lock() is inline, so the stack starts at the locker.
  RecordWait(WaitKind::kMutex, NanosSince(start), 1);
  NotATailCall();
}

void SharedMutex::LockProfiled(bool shared) {
  if (shared ? mu_.try_lock_shared() : mu_.try_lock()) return;
  const auto start = std::chrono::steady_clock::now();
  if (shared) {
    mu_.lock_shared();
  } else {
    mu_.lock();
  }
  RecordWait(WaitKind::kMutex, NanosSince(start), 1);
  NotATailCall();
}

void CondVar::Blocked(std::chrono::steady_clock::time_point start) {
  // Leaves out Blocked; the waits are inline, so the stack starts at the waiter.
  RecordWait(WaitKind::kBlock, NanosSince(start), 1);
  NotATailCall();
}

}  // namespace quarnix
