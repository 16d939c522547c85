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
// without them everything works the same with 4 KiB pages. Likewise, moving
// a granule from one buffer to another (MoveGranule) needs Linux 5.7; on an
// older kernel no granule moves and its callers copy, decided once at start.
//
// The process-wide instance (Default) keeps kWarmBudgetBytes warm. What the
// process holds after a large query beyond its idle state is therefore at
// most this budget plus the JSON parser pool's (json_parser_pool.h).
//
// Thread-safety: all methods may be called from any thread at once.
#ifndef QUARNIX_BASE_PAGE_MEMORY_H_
#define QUARNIX_BASE_PAGE_MEMORY_H_

#include <cstddef>
#include <vector>

#include "base/mutex.h"

namespace quarnix {

// A run of mapped pages and what is known of them; empty (null data, every
// counter 0) when none could be had. Its three counters keep these rules,
// through every operation of PageMemory and PageVector (checked after each
// one in debug builds, with Consistent()):
//   - size: the bytes mapped at `data`: whole system pages, and from one
//     granule (PageMemory::kGranule) on whole granules at a granule-aligned
//     address.
//   - warm: the bytes from the start whose pages were in memory when the
//     mapping was handed out (warm pages, holding whatever they held), with
//     the granules moved in since (PageVector::TakeGranule); at most size.
//     The rest was fresh pages then; what is written later is not counted.
//   - discarded: the bytes from the start whose pages were given back
//     (Discard, PageVector::DiscardPrefix) or moved out (MoveGranule); whole
//     granules, at most size. A mapping with discarded pages is never kept
//     warm: they are gone, and the next buffer would count as warm what are
//     fresh pages.
struct PageMapping {
  char* data = nullptr;
  size_t size = 0;
  size_t warm = 0;
  size_t discarded = 0;

  explicit operator bool() const { return data != nullptr; }
  // Whether the rules above hold.
  bool Consistent() const;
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
  // Gives the mapping up: kept warm when `warm`, none of its pages were
  // discarded and it fits the budget (the oldest warm mappings make room),
  // else unmapped.
  void Unmap(PageMapping mapping, bool warm);
  // Gives back the whole pages in [from, to) of a mapping; they read as
  // zeros afterwards.
  static void Discard(char* from, char* to);
  // Moves the pages of the granule at `from` (granule-aligned, in a mapping
  // of whole granules) to the granule at `to` (the same, in another),
  // replacing what was there; `from` stays mapped and reads as zeros
  // afterwards. No copy and no fresh page: a reader can so hand the pages it
  // has read to the buffers it writes. False, and nothing moved, when the
  // system refuses, and always on a kernel that cannot (CanMoveGranules):
  // the caller copies instead.
  static bool MoveGranule(char* from, char* to);
  // Whether the kernel can move pages out of a mapping and leave the range
  // mapped (mremap's MREMAP_DONTUNMAP, Linux 5.7 and later). Decided once,
  // by trying it, while the program's globals are set.
  static bool CanMoveGranules();
  // For tests: MoveGranule as on a kernel that cannot (true), or as decided
  // (false). Not while buffers are in use on other threads.
  static void ForceNoGranuleMovesForTesting(bool force);

  // Bytes of the warm mappings.
  size_t WarmBytes() const;
  // Gives every warm mapping back to the system.
  void DropWarm();

 private:
  // The warm cache's own rule: warm_bytes_ is the sum of the sizes in
  // warm_, at most budget_, and every mapping there is consistent with
  // nothing discarded. Checked after each operation in debug builds.
  bool WarmCacheConsistentLocked() const REQUIRES(mu_);

  const size_t budget_;
  mutable Mutex mu_;
  std::vector<PageMapping> warm_ GUARDED_BY(mu_);  // the most recently freed last
  size_t warm_bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarnix

#endif  // QUARNIX_BASE_PAGE_MEMORY_H_
