#include "base/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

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

}  // namespace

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
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A much larger warm mapping is left for a buffer of its size.
    size_t best = warm_.size();
    for (size_t i = 0; i < warm_.size(); ++i) {
      if (warm_[i].size >= size && warm_[i].size < 2 * size &&
          (best == warm_.size() || warm_[i].size < warm_[best].size)) {
        best = i;
      }
    }
    if (best < warm_.size()) {
      const PageMapping mapping = warm_[best];
      warm_.erase(warm_.begin() + static_cast<std::ptrdiff_t>(best));
      warm_bytes_ -= mapping.size;
      return mapping;
    }
  }
  return MapAligned(size);
}

PageMapping PageMemory::Grow(PageMapping mapping, size_t bytes) {
  const size_t size = MappingSize(bytes);
  if (size <= mapping.size) return mapping;
  if (size < kGranule) {
    void* moved = mremap(mapping.data, mapping.size, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return {};
    return {static_cast<char*>(moved), size};
  }
  const PageMapping grown = MapAligned(size);
  if (!grown) return {};
  // The old pages move to the start of the new mapping (replacing what was
  // mapped there), keeping the alignment that huge pages need.
  void* moved = mremap(mapping.data, mapping.size, mapping.size, MREMAP_MAYMOVE | MREMAP_FIXED, grown.data);
  if (moved == MAP_FAILED) {
    std::memcpy(grown.data, mapping.data, mapping.size);
    munmap(mapping.data, mapping.size);
  }
  return grown;
}

void PageMemory::Unmap(PageMapping mapping, bool warm) {
  if (!mapping) return;
  std::vector<PageMapping> evicted;
  if (warm && mapping.size <= budget_) {
    std::lock_guard<std::mutex> lock(mu_);
    warm_.push_back(mapping);
    warm_bytes_ += mapping.size;
    size_t oldest = 0;
    while (warm_bytes_ > budget_) {
      warm_bytes_ -= warm_[oldest].size;
      evicted.push_back(warm_[oldest++]);
    }
    warm_.erase(warm_.begin(), warm_.begin() + static_cast<std::ptrdiff_t>(oldest));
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

void PageMemory::DropWarm() {
  std::vector<PageMapping> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(warm_);
    warm_bytes_ = 0;
  }
  for (const PageMapping& m : dropped) munmap(m.data, m.size);
}

size_t PageMemory::WarmBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return warm_bytes_;
}

}  // namespace quarnix
