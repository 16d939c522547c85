/*
 * Turns a snapshot of wait totals per stack into an encoded profile, first subtracting an earlier
 * snapshot's totals stack by stack if one is given.
 */
#include "diagnostics/profiling/wait_profiles.h"

#include "diagnostics/profiling/profile_builder.h"

namespace quarnix::profiling {

std::string WaitProfileOf(WaitKind kind, const WaitProfile& data, const WaitProfile* previous) {
  const int64_t rate = WaitProfileRate(kind);
  // With a mutex rate of 5, 3 new contentions are reported as 15; other kinds stay unscaled.
  const int64_t scale = kind == WaitKind::kMutex && rate > 1 ? rate : 1;
  ProfileBuilder builder({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, rate);
  for (const auto& [stack, totals] : data) {
    WaitTotals base;
    if (previous != nullptr) {
      auto it = previous->find(stack);
      if (it != previous->end()) base = it->second;
    }
    const int64_t values[] = {(totals.count - base.count) * scale, (totals.nanos - base.nanos) * scale};
    if (values[0] == 0 && values[1] == 0) continue;
    builder.AddSample(stack, values);
  }
  return builder.Build();
}

}  // namespace quarnix::profiling
