/*
 * Replaces the program's operator new and delete so that some allocations are sampled with their
 * stacks. Each allocation is charged to a per-thread countdown; when that goes below 0 while
 * sampling is on, Sample records the block under the heap lock, in per-stack totals and a table of
 * live blocks, and raises a mark for its address. A free checks that mark first and takes the lock
 * only when it is not 0. HeapSnapshot copies the totals, and HeapProfile encodes such a copy, less
 * an earlier one if given.
 */
#include "diagnostics/profiling/heap_profiler.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "base/mutex.h"
#include "base/stack_trace.h"
#include "diagnostics/profiling/profile_builder.h"

namespace quarnix::profiling {

namespace {

// A power of two, since MarkOf masks with kMarks - 1, and no larger than the 16 bits that its
// shift leaves.
constexpr size_t kMarks = 1 << 16;

std::atomic<int64_t> g_sample_bytes{0};
// Marks of sampled live addresses: a free looks its address up only when
// its mark is not 0.
std::atomic<uint16_t> g_marks[kMarks];

// Is 0 or more between calls: Allocated refills it whenever it goes negative.
thread_local int64_t t_countdown = 0;  // bytes until the next sample
// Set around code that may allocate or free while the heap lock is held: a nested Sample or
// Freeing would try to take that lock again.
thread_local bool t_inside = false;    // in our own bookkeeping
thread_local uint64_t t_random = 0;

// Drops the low 4 address bits, mixes the rest and keeps the top 16 bits. Two addresses can share
// a mark, so a mark is a count and not a flag: freeing one block leaves the mark above 0 for the
// other.
size_t MarkOf(const void* p) {
  auto x = reinterpret_cast<uintptr_t>(p) >> 4;
  x ^= x >> 17;
  x *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(x >> 48) & (kMarks - 1);
}

struct LiveEntry {
  const std::vector<uintptr_t>* stack;  // a key of Heap::totals
  double weight;
  size_t size;
};

// Its lock is taken inside operator new, where a recorded lock wait would
// allocate: an UnprofiledMutex.
struct Heap {
  UnprofiledMutex mu;
  // Entries are never erased and map nodes do not move, so the stack pointers in `live` stay
  // valid.
  HeapProfileData totals GUARDED_BY(mu);
  std::unordered_map<const void*, LiveEntry> live GUARDED_BY(mu);
};

// Never destroyed, so that a free during static destruction can still use it.
Heap& TheHeap() {
  static Heap* heap = new Heap();
  return *heap;
}

// A gap with mean `mean`, exponentially distributed.
int64_t NextGap(int64_t mean) {
  // 0 means not seeded yet. The | 1 is needed because the xorshift steps below would turn 0 into 0
  // for ever.
  if (t_random == 0) t_random = reinterpret_cast<uintptr_t>(&t_random) | 1;
  t_random ^= t_random << 13;
  t_random ^= t_random >> 7;
  t_random ^= t_random << 17;
  // The top 53 bits over 2^53; the 0.5 keeps u above 0, where the logarithm would be infinite.
  // With u = 0.5 and a mean of 524288 the gap is 363409 bytes.
  const double u = (static_cast<double>(t_random >> 11) + 0.5) / 9007199254740992.0;
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(mean)) + 1;
}

void Sample(void* p, size_t size, int64_t mean) {
  t_inside = true;
  uintptr_t pcs[kMaxStackDepth];
  const int depth = CaptureStack(pcs, kMaxStackDepth);
  // Leave out Sample and the allocation function (Allocated is inline).
  const int first = depth < 2 ? depth : 2;
  // The inverse of the chance that a block of this size is sampled, so that the sums estimate all
  // allocations. With a mean of 524288, a block of 1024 bytes counts as about 512.5 blocks, one of
  // 524288 bytes as about 1.58. The size is at least 1 here, since a request for 0 bytes cannot
  // take the countdown below 0.
  const double weight = 1.0 / (1.0 - std::exp(-static_cast<double>(size) / static_cast<double>(mean)));
  {
    Heap& heap = TheHeap();
    UnprofiledLock lock(heap.mu);
    auto it = heap.totals.try_emplace(std::vector<uintptr_t>(pcs + first, pcs + depth)).first;
    it->second.alloc_objects += weight;
    it->second.alloc_bytes += weight * static_cast<double>(size);
    heap.live[p] = LiveEntry{&it->first, weight, size};
    // The caller does not have the block yet, so its free comes after this.
    g_marks[MarkOf(p)].fetch_add(1, std::memory_order_relaxed);
  }
  t_inside = false;
}

// With 100 bytes left, a request for 160 takes the countdown to -60 and ends the gap; the
// overshoot is dropped, as the next gap is drawn afresh.
inline void Allocated(void* p, size_t size) {
  t_countdown -= static_cast<int64_t>(size);
  if (t_countdown >= 0) [[likely]]
    return;
  const int64_t mean = g_sample_bytes.load(std::memory_order_relaxed);
  if (mean == 0) {
    // Off: look at the setting again after this many bytes.
    t_countdown = kDefaultHeapSampleBytes;
    return;
  }
  // Refilled before Sample runs, so that the allocations Sample makes are charged to the new gap.
  t_countdown = NextGap(mean);
  if (!t_inside) Sample(p, size, mean);
}

// Does not look at g_sample_bytes: a block sampled before sampling was turned off still has its
// free counted.
inline void Freeing(void* p) {
  if (p == nullptr || t_inside) return;
  std::atomic<uint16_t>& mark = g_marks[MarkOf(p)];
  if (mark.load(std::memory_order_relaxed) == 0) [[likely]]
    return;
  t_inside = true;
  {
    Heap& heap = TheHeap();
    UnprofiledLock lock(heap.mu);
    auto it = heap.live.find(p);
    // A miss means that the mark was raised for another address, so it must stay as it is.
    if (it != heap.live.end()) {
      HeapTotals& totals = heap.totals[*it->second.stack];
      totals.free_objects += it->second.weight;
      totals.free_bytes += it->second.weight * static_cast<double>(it->second.size);
      heap.live.erase(it);
      mark.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  t_inside = false;
}

[[maybe_unused]] void* AllocateOrThrow(size_t size) {
  for (;;) {
    // At least one byte, since malloc(0) may return null, which would pass for a failure here.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
      Allocated(p, size);
      return p;
    }
    // The handler may free memory, throw or end the process; if it returns, the allocation is
    // tried again.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

[[maybe_unused]] void* AllocateAlignedOrThrow(size_t size, std::align_val_t align) {
  for (;;) {
    void* p = nullptr;
    size_t alignment = static_cast<size_t>(align);
    // posix_memalign refuses an alignment below the size of a pointer: where that is 8, a request
    // for 4 becomes 8.
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (posix_memalign(&p, alignment, size == 0 ? 1 : size) == 0) {
      Allocated(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// The entry has to go before the memory does: once freed, the address could be handed out and
// sampled again, and this call would then remove the new block's entry.
[[maybe_unused]] void Release(void* p) {
  Freeing(p);
  std::free(p);
}

}  // namespace

// A negative value counts as 0. A thread reads the new setting only when its countdown next runs
// out.
void SetHeapSampleBytes(int64_t sample_bytes) {
  g_sample_bytes.store(sample_bytes < 0 ? 0 : sample_bytes, std::memory_order_relaxed);
}

int64_t HeapSampleBytes() { return g_sample_bytes.load(std::memory_order_relaxed); }

HeapProfileData HeapSnapshot() {
  Heap& heap = TheHeap();
  // Copying the map allocates under the lock, so sampling has to be off for this thread.
  t_inside = true;
  HeapProfileData copy;
  {
    UnprofiledLock lock(heap.mu);
    copy = heap.totals;
  }
  t_inside = false;
  return copy;
}

std::string HeapProfile(const HeapProfileData& data, const HeapProfileData* previous, bool allocs) {
  ProfileBuilder builder(
      {{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}},
      {"space", "bytes"}, HeapSampleBytes());
  if (allocs) builder.SetDefaultKind("alloc_space");
  for (const auto& [stack, totals] : data) {
    // Stays zero for a stack that the earlier snapshot lacks, so that its whole total counts as
    // change.
    HeapTotals base;
    if (previous != nullptr) {
      auto it = previous->find(stack);
      if (it != previous->end()) base = it->second;
    }
    // With 10.4 objects allocated, 4.1 of them by the earlier snapshot, and 3.2 freed, the object
    // values are 6 (from 6.3) and 7 (from 7.2).
    const int64_t values[] = {
        std::llround(totals.alloc_objects - base.alloc_objects), std::llround(totals.alloc_bytes - base.alloc_bytes),
        std::llround(totals.alloc_objects - totals.free_objects), std::llround(totals.alloc_bytes - totals.free_bytes)};
    if (values[0] == 0 && values[1] == 0 && values[2] == 0 && values[3] == 0) continue;
    builder.AddSample(stack, values);
  }
  return builder.Build();
}

}  // namespace quarnix::profiling

#if !defined(QUARNIX_SANITIZER_ALLOCATOR)

// The program's allocation functions, replaced so that allocations can be
// sampled.
void* operator new(size_t size) { return quarnix::profiling::AllocateOrThrow(size); }
void* operator new[](size_t size) { return quarnix::profiling::AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  // Also catches what a new handler throws; leaving a noexcept function by exception would end the
  // process.
  try {
    return quarnix::profiling::AllocateOrThrow(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return quarnix::profiling::AllocateOrThrow(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t size, std::align_val_t align) {
  return quarnix::profiling::AllocateAlignedOrThrow(size, align);
}
void* operator new[](size_t size, std::align_val_t align) {
  return quarnix::profiling::AllocateAlignedOrThrow(size, align);
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return quarnix::profiling::AllocateAlignedOrThrow(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return quarnix::profiling::AllocateAlignedOrThrow(size, align);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { quarnix::profiling::Release(p); }
void operator delete[](void* p) noexcept { quarnix::profiling::Release(p); }
// Size and alignment are ignored in all these forms, as free takes blocks from malloc and
// posix_memalign alike.
void operator delete(void* p, size_t) noexcept { quarnix::profiling::Release(p); }
void operator delete[](void* p, size_t) noexcept { quarnix::profiling::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { quarnix::profiling::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { quarnix::profiling::Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { quarnix::profiling::Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { quarnix::profiling::Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { quarnix::profiling::Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { quarnix::profiling::Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { quarnix::profiling::Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { quarnix::profiling::Release(p); }

#endif  // !defined(QUARNIX_SANITIZER_ALLOCATOR)
