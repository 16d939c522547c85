// The "mutex" and "block" profiles in the pprof format, from the waits
// that base/mutex.h records (base/sync_profile.h).
//
// Thread-safety: plain functions; the snapshots they read are taken under
// the recorder's lock.
#ifndef QUARNIX_DIAGNOSTICS_PROFILING_WAIT_PROFILES_H_
#define QUARNIX_DIAGNOSTICS_PROFILING_WAIT_PROFILES_H_

#include <string>

#include "base/sync_profile.h"

namespace quarnix::profiling {

// Values "contentions" (count) and "delay" (nanoseconds); for the mutex
// kind scaled by its rate, as one recorded event stands for that many.
// With `previous`, only the change since that snapshot.
std::string WaitProfileOf(WaitKind kind, const WaitProfile& data, const WaitProfile* previous = nullptr);

}  // namespace quarnix::profiling

#endif  // QUARNIX_DIAGNOSTICS_PROFILING_WAIT_PROFILES_H_
