// The heap profile: the process's C++ allocations (operator new and
// delete, which this library replaces for the whole program) are sampled
// about once per `sample_bytes` allocated, with an exponentially drawn gap,
// as Go's runtime does; each sampled allocation keeps its stack and size
// until it is freed. Allocations made with malloc directly (C libraries)
// are not seen.
//
// Cost: while sampling is off (SetHeapSampleBytes(0), the default, and so
// always unless profiling is on), an allocation pays one thread-local
// subtraction and a predictable branch, a free one load from a 128 KiB table
// of marks. While on, one allocation in about 512 KiB takes a stack and a
// lock, and a free of a marked address a lock; memory: the marks table and
// one entry per live sampled allocation.
//
// The sanitizer builds (QUARNIX_SANITIZER_ALLOCATOR) keep the sanitizers'
// operator new and delete, which report a block freed with the wrong one:
// there nothing is sampled and the heap profiles stay empty.
//
// Thread-safety: everything here may be used from any thread.
#ifndef QUARNIX_DIAGNOSTICS_PROFILING_HEAP_PROFILER_H_
#define QUARNIX_DIAGNOSTICS_PROFILING_HEAP_PROFILER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quarnix::profiling {

inline constexpr int64_t kDefaultHeapSampleBytes = 512 * 1024;

// Whether this build replaces operator new and delete, and so samples.
#if defined(QUARNIX_SANITIZER_ALLOCATOR)
inline constexpr bool kHeapSamplingBuilt = false;
#else
inline constexpr bool kHeapSamplingBuilt = true;
#endif

// 0 turns sampling off; allocations sampled before stay tracked.
void SetHeapSampleBytes(int64_t sample_bytes);
int64_t HeapSampleBytes();

// Estimated totals of one allocation stack, scaled for the sampling.
struct HeapTotals {
  double alloc_objects = 0;
  double alloc_bytes = 0;
  double free_objects = 0;
  double free_bytes = 0;
};
using HeapProfileData = std::map<std::vector<uintptr_t>, HeapTotals>;

HeapProfileData HeapSnapshot();

// The "heap" profile (pprof, gzipped): alloc_objects, alloc_space,
// inuse_objects, inuse_space; readers show inuse_space unless told
// otherwise, or alloc_space with `allocs` (the "allocs" profile). With
// `previous`, the alloc_ values are the change since that snapshot (the
// in-use ones stay current).
std::string HeapProfile(const HeapProfileData& data, const HeapProfileData* previous = nullptr, bool allocs = false);

}  // namespace quarnix::profiling

#endif  // QUARNIX_DIAGNOSTICS_PROFILING_HEAP_PROFILER_H_
