#include "base/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quarnix {

namespace {

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

size_t SystemPageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// What a mapping of at least `bytes` takes: whole pages, and whole huge
// pages from one huge page on.
size_t MappingSize(size_t bytes) {
  return bytes < PageMemory::kGranule ? RoundUp(bytes == 0 ? 1 : bytes, SystemPageSize())
                                      : RoundUp(bytes, PageMemory::kGranule);
}

// A new mapping of `size` bytes (MappingSize); from one granule on, at an
// address that is a multiple of the granule and advised for huge pages.
PageMapping MapAligned(size_t size) {
  if (size < PageMemory::kGranule) {
    void* raw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return {};
    return {static_cast<char*>(raw), size};
  }
  const size_t span = size + PageMemory::kGranule;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return {};
  char* start = static_cast<char*>(raw);
  char* aligned = reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(start), PageMemory::kGranule));
  if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
  char* end = aligned + size;
  if (start + span > end) munmap(end, static_cast<size_t>(start + span - end));
  madvise(aligned, size, MADV_HUGEPAGE);  // advice only: without it the pages are small
  return {aligned, size};
}

// Moves the `n` bytes of pages at `from` to `to`, replacing what was mapped
// there; `from` is left empty but mapped when `keep_source` (which needs
// MREMAP_DONTUNMAP), else unmapped.
bool MovePages(char* from, char* to, size_t n, bool keep_source) {
  const int flags = MREMAP_MAYMOVE | MREMAP_FIXED | (keep_source ? MREMAP_DONTUNMAP : 0);
  return mremap(from, n, n, flags, to) != MAP_FAILED;
}

// Whether the kernel takes MREMAP_DONTUNMAP for a private anonymous mapping,
// as MoveGranule uses it: one page moved within a mapping of two. An older
// kernel refuses the flag (EINVAL).
bool KernelKeepsMovedSources() {
  const size_t page = SystemPageSize();
  void* raw = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return false;
  char* const pages = static_cast<char*>(raw);
  const bool moved = MovePages(pages, pages + page, page, true);
  munmap(pages, 2 * page);
  return moved;
}

// Decided while the program's globals are set, like the string scan's width.
const bool kGranuleMoves = KernelKeepsMovedSources();
std::atomic<bool> g_no_granule_moves_for_testing{false};

}  // namespace

bool PageMapping::Consistent() const {
  if (data == nullptr) return size == 0 && warm == 0 && discarded == 0;
  const size_t unit = size >= PageMemory::kGranule ? PageMemory::kGranule : SystemPageSize();
  return size > 0 && size % unit == 0 && reinterpret_cast<uintptr_t>(data) % unit == 0 && warm <= size &&
         discarded <= size && discarded % PageMemory::kGranule == 0;
}

bool PageMemory::WarmCacheConsistentLocked() const {
  size_t sum = 0;
  for (const PageMapping& mapping : warm_) {
    if (!mapping.Consistent() || mapping.discarded != 0) return false;
    sum += mapping.size;
  }
  return sum == warm_bytes_ && warm_bytes_ <= budget_;
}

PageMemory::PageMemory(size_t warm_budget_bytes) : budget_(warm_budget_bytes) {}

PageMemory::~PageMemory() {
  for (const PageMapping& mapping : warm_) munmap(mapping.data, mapping.size);
}

PageMemory& PageMemory::Default() {
  static PageMemory* memory = new PageMemory(kWarmBudgetBytes);
  return *memory;
}

PageMapping PageMemory::Map(size_t bytes) {
  const size_t size = MappingSize(bytes);
  std::vector<PageMapping> pieces;  // warm granules to move into a new mapping
  {
    MutexLock lock(mu_);
    // A much larger warm mapping is left for a buffer of its size.
    size_t best = warm_.size();
    for (size_t i = 0; i < warm_.size(); ++i) {
      if (warm_[i].size >= size && warm_[i].size < 2 * size &&
          (best == warm_.size() || warm_[i].size < warm_[best].size)) {
        best = i;
      }
    }
    if (best < warm_.size()) {
      PageMapping mapping = warm_[best];
      warm_.erase(warm_.begin() + static_cast<std::ptrdiff_t>(best));
      warm_bytes_ -= mapping.size;
      mapping.warm = mapping.size;
      assert(WarmCacheConsistentLocked() && mapping.Consistent());
      return mapping;
    }
    // Else the pages of warm mappings of whole granules, the most recent
    // first; the part of one that is not needed stays warm.
    size_t gathered = 0;
    for (size_t i = warm_.size(); i-- > 0 && size >= kGranule && gathered < size;) {
      PageMapping& mapping = warm_[i];
      if (mapping.size < kGranule) continue;
      const size_t take = std::min(mapping.size, size - gathered);
      pieces.push_back({mapping.data, take});
      gathered += take;
      warm_bytes_ -= take;
      mapping.data += take;
      mapping.size -= take;
      mapping.warm = mapping.size;
      if (mapping.size == 0) warm_.erase(warm_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    assert(WarmCacheConsistentLocked());
  }
  PageMapping mapping = MapAligned(size);
  // Granule by granule: a warm mapping may itself be made of moved pages,
  // which the system keeps apart. What cannot be moved is given back. (The
  // moved pages leave holes in ranges that are nobody's any more.)
  for (const PageMapping& piece : pieces) {
    for (size_t at = 0; at < piece.size; at += kGranule) {
      if (!mapping || mapping.warm >= mapping.size ||
          !MovePages(piece.data + at, mapping.data + mapping.warm, kGranule, false)) {
        munmap(piece.data + at, piece.size - at);
        break;
      }
      mapping.warm += kGranule;
    }
  }
  assert(mapping.Consistent());
  return mapping;
}

PageMapping PageMemory::Grow(PageMapping mapping, size_t bytes) {
  const size_t size = MappingSize(bytes);
  if (size <= mapping.size) return mapping;
  if (size < kGranule) {
    void* moved = mremap(mapping.data, mapping.size, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return {};
    const PageMapping grown{static_cast<char*>(moved), size, mapping.warm, mapping.discarded};
    assert(grown.Consistent());
    return grown;
  }
  PageMapping grown = MapAligned(size);
  if (!grown) return {};
  grown.warm = mapping.warm;
  grown.discarded = mapping.discarded;
  // The old pages move to the start of the new mapping (replacing what was
  // mapped there), keeping the alignment that huge pages need: all at once,
  // or granule by granule when they are several mappings to the system
  // (see Map); what cannot be moved is copied.
  assert(grown.Consistent());
  if (mremap(mapping.data, mapping.size, mapping.size, MREMAP_MAYMOVE | MREMAP_FIXED, grown.data) != MAP_FAILED) {
    return grown;
  }
  size_t at = 0;
  if (mapping.size % kGranule == 0) {
    while (at < mapping.size && MoveGranule(mapping.data + at, grown.data + at)) at += kGranule;  // then unmapped whole
  }
  std::memcpy(grown.data + at, mapping.data + at, mapping.size - at);
  munmap(mapping.data, mapping.size);
  return grown;
}

PageMapping PageMemory::Shrink(PageMapping mapping, size_t bytes) {
  // Huge pages stay whole: a mapping of a granule or more keeps whole granules.
  const size_t size = mapping.size >= kGranule ? RoundUp(std::max<size_t>(bytes, 1), kGranule) : MappingSize(bytes);
  if (size >= mapping.size) return mapping;
  munmap(mapping.data + size, mapping.size - size);
  mapping.size = size;
  mapping.warm = std::min(mapping.warm, size);
  mapping.discarded = std::min(mapping.discarded, size);
  assert(mapping.Consistent());
  return mapping;
}

void PageMemory::Unmap(PageMapping mapping, bool warm) {
  if (!mapping) return;
  assert(mapping.Consistent());
  std::vector<PageMapping> evicted;
  if (warm && mapping.discarded == 0 && mapping.size <= budget_) {
    MutexLock lock(mu_);
    mapping.warm = mapping.size;  // every page is there now
    warm_.push_back(mapping);
    warm_bytes_ += mapping.size;
    size_t oldest = 0;
    while (warm_bytes_ > budget_) {
      warm_bytes_ -= warm_[oldest].size;
      evicted.push_back(warm_[oldest++]);
    }
    warm_.erase(warm_.begin(), warm_.begin() + static_cast<std::ptrdiff_t>(oldest));
    assert(WarmCacheConsistentLocked());
  } else {
    evicted.push_back(mapping);
  }
  // Unmapped outside the lock: giving back many pages takes a while.
  for (const PageMapping& m : evicted) munmap(m.data, m.size);
}

void PageMemory::Discard(char* from, char* to) {
  const size_t page = SystemPageSize();
  char* start = reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(from), page));
  char* end = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(to) / page * page);
  if (end > start) madvise(start, static_cast<size_t>(end - start), MADV_DONTNEED);
}

bool PageMemory::MoveGranule(char* from, char* to) {
  if (!CanMoveGranules()) return false;
  // The source stays mapped, empty, so that nothing else can be mapped into
  // a buffer's range while it is in use.
  return MovePages(from, to, kGranule, true);
}

bool PageMemory::CanMoveGranules() {
  return kGranuleMoves && !g_no_granule_moves_for_testing.load(std::memory_order_relaxed);
}

void PageMemory::ForceNoGranuleMovesForTesting(bool force) { g_no_granule_moves_for_testing.store(force); }

void PageMemory::DropWarm() {
  std::vector<PageMapping> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(warm_);
    warm_bytes_ = 0;
    assert(WarmCacheConsistentLocked());
  }
  for (const PageMapping& m : dropped) munmap(m.data, m.size);
}

size_t PageMemory::WarmBytes() const {
  MutexLock lock(mu_);
  return warm_bytes_;
}

}  // namespace quarnix
