#include "base/sync_profile.h"

#include <random>

#include "base/mutex.h"
#include "base/stack_trace.h"

namespace quarnix {

namespace sync_profile_internal {
std::atomic<int64_t> rates[2];
}  // namespace sync_profile_internal

namespace {

// The recorded waits of both kinds.
struct Recorded {
  UnprofiledMutex mu;
  WaitProfile profiles[2] GUARDED_BY(mu);
};

Recorded& Records() {
  static Recorded* recorded = new Recorded();
  return *recorded;
}

// A uniform double in [0, 1) from a per-thread generator.
double Uniform() {
  thread_local std::minstd_rand engine(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

void SetWaitProfileRate(WaitKind kind, int64_t rate) {
  sync_profile_internal::rates[static_cast<int>(kind)].store(rate < 0 ? 0 : rate, std::memory_order_relaxed);
}

// Never inlined: `skip` counts whole frames, this function's among them.
[[gnu::noinline]] void RecordWait(WaitKind kind, int64_t nanos, int skip) {
  const int64_t rate = WaitProfileRate(kind);
  if (rate <= 0) return;
  if (kind == WaitKind::kMutex) {
    if (rate > 1 && Uniform() * static_cast<double>(rate) >= 1.0) return;
  } else if (nanos < rate && Uniform() * static_cast<double>(rate) >= static_cast<double>(nanos)) {
    return;
  }
  uintptr_t pcs[kMaxStackDepth];
  const int depth = CaptureStack(pcs, kMaxStackDepth);
  const int first = skip + 1 < depth ? skip + 1 : depth;  // this function, then the caller's own frames
  std::vector<uintptr_t> stack(pcs + first, pcs + depth);
  Recorded& recorded = Records();
  UnprofiledLock lock(recorded.mu);
  WaitTotals& totals = recorded.profiles[static_cast<int>(kind)][std::move(stack)];
  totals.count += 1;
  totals.nanos += nanos;
}

WaitProfile WaitProfileSnapshot(WaitKind kind) {
  Recorded& recorded = Records();
  UnprofiledLock lock(recorded.mu);
  return recorded.profiles[static_cast<int>(kind)];
}

}  // namespace quarnix
