// PageMemory holds the memory of large buffers (search answers, frame
// columns): whole pages mapped from the kernel rather than taken from the C
// library's heap, so that
//   - a mapping of 2 MiB or more is 2 MiB-aligned, a multiple of 2 MiB long
//     and advised for transparent huge pages (MADV_HUGEPAGE), so the first
//     touch of its memory costs one page fault per 2 MiB instead of one per
//     4 KiB (a fault costs as much as copying several pages on virtual
//     machines); a smaller one is whole system pages;
//   - growing a mapping moves its pages (mremap) instead of copying them;
//   - a freed mapping goes back to the system at once, except for the warm
//     cache: the most recently freed mappings, up to a budget in all, stay
//     mapped with their pages and are handed out again, so that a query like
//     the last one writes to memory that is already there. (The C library's
//     heap gives freed blocks of this size back to the system too, so a
//     buffer taken from it would be fresh pages every time.) A mapping whose
//     pages were given back early (Discard) is never kept.
// Whether the system grants huge pages is its choice (it needs
// /sys/kernel/mm/transparent_hugepage/enabled at "madvise" or "always");
// without them everything works the same with 4 KiB pages.
//
// The process-wide instance (Default) keeps kWarmBudgetBytes warm. What the
// process holds after a large query beyond its idle state is therefore at
// most this budget plus the JSON parser pool's (json_parser_pool.h).
//
// Thread-safety: all methods may be called from any thread at once.
#ifndef QUARNIX_BASE_PAGE_MEMORY_H_
#define QUARNIX_BASE_PAGE_MEMORY_H_

#include <cstddef>
#include <mutex>
#include <vector>

namespace quarnix {

// A run of mapped pages; empty (null data) when none could be had.
struct PageMapping {
  char* data = nullptr;
  size_t size = 0;
  // Bytes from the start whose pages were already in memory when it was
  // handed out (warm pages, holding whatever they held); the rest is fresh.
  size_t warm = 0;

  explicit operator bool() const { return data != nullptr; }
};

class PageMemory {
 public:
  // The granule of every mapping of at least one huge page: one huge page.
  static constexpr size_t kGranule = size_t{2} << 20;
  // What the process-wide instance keeps warm: enough for the frame of a
  // query of about 60 MB (whose answer the direct reader gives back as it
  // reads it), or for the answer and the frame of a query of about 30 MB.
  static constexpr size_t kWarmBudgetBytes = size_t{64} << 20;

  // An instance that keeps freed mappings worth at most `warm_budget_bytes`.
  explicit PageMemory(size_t warm_budget_bytes);
  ~PageMemory();
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  // The process-wide instance; never destroyed.
  static PageMemory& Default();

  // At least `bytes` (rounded up to whole pages, or to the granule from one
  // granule on): the smallest warm mapping that is large enough and less
  // than twice that size; else a new one, which from one granule on starts
  // with the pages of warm mappings of whole granules, the most recently
  // freed first, moved into it.
  PageMapping Map(size_t bytes);
  // `mapping` grown to at least `bytes`, its contents kept (moved, not
  // copied); fails (empty result, `mapping` untouched) when no memory can
  // be had.
  PageMapping Grow(PageMapping mapping, size_t bytes);
  // `mapping` cut down to what `bytes` take (MappingSize), in place; the
  // pages past that are given back.
  static PageMapping Shrink(PageMapping mapping, size_t bytes);
  // Gives the mapping up: kept warm when `warm` and it fits the budget (the
  // oldest warm mappings make room), else unmapped.
  void Unmap(PageMapping mapping, bool warm);
  // Gives back the whole pages in [from, to) of a mapping; they read as
  // zeros afterwards.
  static void Discard(char* from, char* to);
  // Moves the pages of the granule at `from` (granule-aligned, in a mapping
  // of whole granules) to the granule at `to` (the same, in another),
  // replacing what was there; `from` reads as zeros afterwards. No copy and
  // no fresh page: a reader can so hand the pages it has read to the
  // buffers it writes. False, and nothing moved, when the system refuses.
  static bool MoveGranule(char* from, char* to);

  // Bytes of the warm mappings.
  size_t WarmBytes() const;
  // Gives every warm mapping back to the system.
  void DropWarm();

 private:
  const size_t budget_;
  mutable std::mutex mu_;
  std::vector<PageMapping> warm_;  // guarded by mu_; the most recently freed last
  size_t warm_bytes_ = 0;          // guarded by mu_
};

}  // namespace quarnix

#endif  // QUARNIX_BASE_PAGE_MEMORY_H_
