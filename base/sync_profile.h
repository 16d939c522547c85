// Samples of lock contention and of blocking waits, taken by the Mutex and
// CondVar of base/mutex.h and read by the profiling endpoint's "mutex" and
// "block" profiles.
//
// Rates, as the profiling set-up applies them (both 0, off, until then):
// - mutex: on average one in `rate` contended acquisitions is recorded, with
//   the time the acquirer waited;
// - block: a wait of at least `rate` nanoseconds is always recorded, a
//   shorter one with the probability of its length over `rate`.
// While a rate is 0 the lock and wait types pay one relaxed load and one
// predictable branch.
//
// Thread-safety: everything here may be used from any thread.
#ifndef QUARNIX_BASE_SYNC_PROFILE_H_
#define QUARNIX_BASE_SYNC_PROFILE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

namespace quarnix {

enum class WaitKind { kMutex = 0, kBlock = 1 };

// One stack's total: the events recorded and the nanoseconds waited, both
// as recorded (not scaled by the rate).
struct WaitTotals {
  int64_t count = 0;
  int64_t nanos = 0;
};
using WaitProfile = std::map<std::vector<uintptr_t>, WaitTotals>;

namespace sync_profile_internal {
extern std::atomic<int64_t> rates[2];
}  // namespace sync_profile_internal

inline int64_t WaitProfileRate(WaitKind kind) {
  return sync_profile_internal::rates[static_cast<int>(kind)].load(std::memory_order_relaxed);
}
// A rate below 0 counts as 0.
void SetWaitProfileRate(WaitKind kind, int64_t rate);

// Records, subject to the kind's rate, one wait of `nanos` with the
// caller's stack; `skip` frames of the caller's own are left out.
void RecordWait(WaitKind kind, int64_t nanos, int skip);

// Everything recorded so far, by stack (innermost first).
WaitProfile WaitProfileSnapshot(WaitKind kind);

}  // namespace quarnix

#endif  // QUARNIX_BASE_SYNC_PROFILE_H_
