#include "base/page_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/page_vector.h"

namespace quarnix {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

bool Aligned(const PageMapping& m) {
  return reinterpret_cast<uintptr_t>(m.data) % PageMemory::kGranule == 0 && m.size % PageMemory::kGranule == 0;
}

TEST(PageMemoryTest, MappingsAreWholeHugePagesAndGrowWithTheirContents) {
  PageMemory memory(0);
  PageMapping m = memory.Map(3 * kMiB);
  ASSERT_TRUE(m);
  EXPECT_TRUE(Aligned(m));
  EXPECT_EQ(m.size, 4 * kMiB);
  for (size_t i = 0; i < m.size; i += 4096) m.data[i] = static_cast<char>(i / 4096);
  PageMapping grown = memory.Grow(m, 9 * kMiB);
  ASSERT_TRUE(grown);
  EXPECT_TRUE(Aligned(grown));
  EXPECT_EQ(grown.size, 10 * kMiB);
  for (size_t i = 0; i < m.size; i += 4096) ASSERT_EQ(grown.data[i], static_cast<char>(i / 4096)) << i;
  grown.data[grown.size - 1] = 1;  // the new part is usable
  // Growing to what it already holds changes nothing.
  PageMapping same = memory.Grow(grown, 5 * kMiB);
  EXPECT_EQ(same.data, grown.data);
  memory.Unmap(grown, true);
  EXPECT_EQ(memory.WarmBytes(), 0u);  // a budget of 0 keeps nothing
}

TEST(PageMemoryTest, MappingsBelowAHugePageAreWholePagesAndGrowIntoHugeOnes) {
  PageMemory memory(0);
  PageMapping m = memory.Map(3 * 4096 + 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.size, 4 * 4096u);
  std::memset(m.data, 's', m.size);
  PageMapping grown = memory.Grow(m, 100 * 4096);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown.size, 100 * 4096u);
  EXPECT_EQ(grown.data[4 * 4096 - 1], 's');
  grown.data[grown.size - 1] = 1;
  PageMapping huge = memory.Grow(grown, 3 * kMiB);
  ASSERT_TRUE(huge);
  EXPECT_TRUE(Aligned(huge));
  EXPECT_EQ(huge.data[0], 's');
  EXPECT_EQ(huge.data[100 * 4096 - 1], 1);
  memory.Unmap(huge, false);
}

TEST(PageMemoryTest, WarmMappingsAreReusedBestFitFirstWithinTheBudget) {
  PageMemory memory(8 * kMiB);
  // One larger than the whole budget is never kept, and neither is one
  // given up cold.
  memory.Unmap(memory.Map(10 * kMiB), true);
  memory.Unmap(memory.Map(2 * kMiB), false);
  EXPECT_EQ(memory.WarmBytes(), 0u);
  PageMapping small = memory.Map(2 * kMiB);
  PageMapping large = memory.Map(6 * kMiB);
  std::memset(small.data, 'a', small.size);
  memory.Unmap(small, true);
  memory.Unmap(large, true);
  EXPECT_EQ(memory.WarmBytes(), 8 * kMiB);

  // The smallest warm mapping that fits, with its pages as they were; not
  // one twice the size or more.
  PageMapping tiny = memory.Map(1);
  EXPECT_NE(tiny.data, small.data);
  EXPECT_EQ(tiny.size, 4096u);
  memory.Unmap(tiny, false);
  PageMapping again = memory.Map(kMiB + 1);
  EXPECT_EQ(again.data, small.data);
  EXPECT_EQ(again.data[12345], 'a');
  EXPECT_EQ(memory.WarmBytes(), 6 * kMiB);
  memory.Unmap(again, true);

  // Past the budget the oldest warm mappings go.
  PageMapping third = memory.Map(4 * kMiB);
  EXPECT_EQ(third.data, large.data);
  memory.Unmap(third, true);
  EXPECT_EQ(memory.WarmBytes(), 8 * kMiB);
  PageMapping fresh = memory.Map(2 * kMiB);  // takes the warm 2 MiB one
  PageMapping evicting = memory.Map(8 * kMiB);
  memory.Unmap(evicting, true);  // makes room by dropping the 6 MiB one
  EXPECT_EQ(memory.WarmBytes(), 8 * kMiB);
  PageMapping last = memory.Map(8 * kMiB);
  EXPECT_EQ(last.data, evicting.data);
  memory.Unmap(last, false);
  memory.Unmap(fresh, false);
}

// A mapping that no warm one fits is made of the pages of warm ones, moved
// in whole granules, the most recently freed first, with what they hold; it
// stays one buffer that grows with its contents, and the pages it was not
// given are fresh.
TEST(PageMemoryTest, ALargerMappingTakesThePagesOfWarmOnes) {
  PageMemory memory(16 * kMiB);
  PageMapping older = memory.Map(4 * kMiB);
  PageMapping newer = memory.Map(2 * kMiB);
  PageMapping small = memory.Map(64 * 1024);  // not whole granules: left alone
  std::memset(older.data, 'o', older.size);
  std::memset(newer.data, 'n', newer.size);
  memory.Unmap(older, true);
  memory.Unmap(newer, true);
  memory.Unmap(small, true);

  PageMapping m = memory.Map(5 * kMiB);  // 6 MiB; no warm mapping fits
  ASSERT_TRUE(m);
  EXPECT_TRUE(Aligned(m));
  EXPECT_EQ(m.warm, 6 * kMiB);
  EXPECT_EQ(m.data[0], 'n');
  EXPECT_EQ(m.data[2 * kMiB - 1], 'n');
  EXPECT_EQ(m.data[2 * kMiB], 'o');
  EXPECT_EQ(m.data[6 * kMiB - 1], 'o');
  EXPECT_EQ(memory.WarmBytes(), 64 * 1024u);

  // Part of a warm mapping can go, the rest stays warm.
  PageMapping donor = memory.Map(8 * kMiB);
  std::memset(donor.data, 'd', donor.size);
  EXPECT_EQ(donor.warm, 0u);
  memory.Unmap(donor, true);
  PageMapping part = memory.Map(3 * kMiB);  // 4 MiB of the 8
  EXPECT_EQ(part.warm, 4 * kMiB);
  EXPECT_EQ(part.data[4 * kMiB - 1], 'd');
  EXPECT_EQ(memory.WarmBytes(), 4 * kMiB + 64 * 1024);

  // Growing keeps everything in place, though the pages came from several
  // mappings.
  m.data[m.size - 1] = 'e';
  PageMapping grown = memory.Grow(m, 9 * kMiB);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown.data[0], 'n');
  EXPECT_EQ(grown.data[2 * kMiB], 'o');
  EXPECT_EQ(grown.data[6 * kMiB - 1], 'e');
  EXPECT_EQ(grown.data[10 * kMiB - 1], 0);
  memory.Unmap(grown, false);
  memory.Unmap(part, false);
  memory.DropWarm();
  EXPECT_EQ(memory.WarmBytes(), 0u);
}

// The pages of one buffer become another's, values and all, and the first
// reads zeros there; only whole granules of mapped storage move.
TEST(PageVectorTest, TakesAGranuleOfAnotherVector) {
  if (!PageMemory::CanMoveGranules()) GTEST_SKIP() << "the kernel cannot move granules (Linux 5.7 and later can)";
  PageVector<char> source, target, small;
  source.append(3 * PageMemory::kGranule, 's');
  target.Extend(2 * PageMemory::kGranule);
  small.append(100, 'x');
  const size_t warm = target.WarmBytes();
  ASSERT_TRUE(target.TakeGranule(PageMemory::kGranule, source, 0));
  EXPECT_EQ(target[PageMemory::kGranule], 's');
  EXPECT_EQ(target[2 * PageMemory::kGranule - 1], 's');
  EXPECT_EQ(source[0], 0);
  EXPECT_EQ(source[PageMemory::kGranule - 1], 0);
  EXPECT_EQ(source[PageMemory::kGranule], 's');
  EXPECT_EQ(target.WarmBytes(), warm == 0 ? 0 : std::max(warm, 2 * PageMemory::kGranule));
  // Not on a granule, past the end, or heap storage: nothing moves.
  EXPECT_FALSE(target.TakeGranule(1, source, PageMemory::kGranule));
  EXPECT_FALSE(target.TakeGranule(2 * PageMemory::kGranule, source, PageMemory::kGranule));
  EXPECT_FALSE(small.TakeGranule(0, source, PageMemory::kGranule));
  EXPECT_FALSE(target.TakeGranule(0, small, 0));
  EXPECT_EQ(source[PageMemory::kGranule], 's');
}

// On a kernel without MREMAP_DONTUNMAP (forced here) no granule moves:
// TakeGranule fails and changes nothing, so the reader copies; a buffer made
// of the pages of several warm mappings still grows with its contents, which
// are copied then.
TEST(PageVectorTest, WithoutGranuleMovesEverythingIsCopied) {
  PageMemory::ForceNoGranuleMovesForTesting(true);
  EXPECT_FALSE(PageMemory::CanMoveGranules());
  {
    PageVector<char> source, target;
    source.append(2 * PageMemory::kGranule, 's');
    target.append(2 * PageMemory::kGranule, 't');
    const size_t warm = target.WarmBytes();
    EXPECT_FALSE(target.TakeGranule(0, source, 0));
    EXPECT_FALSE(PageMemory::MoveGranule(source.data(), target.data()));
    EXPECT_EQ(source[0], 's');
    EXPECT_EQ(target[0], 't');
    EXPECT_EQ(target.WarmBytes(), warm);
    // Given up whole, both are kept warm as before.
  }
  PageMemory memory(16 * kMiB);
  PageMapping first = memory.Map(2 * kMiB);
  PageMapping second = memory.Map(2 * kMiB);
  std::memset(first.data, 'a', first.size);
  std::memset(second.data, 'b', second.size);
  memory.Unmap(first, true);
  memory.Unmap(second, true);
  PageMapping joined = memory.Map(3 * kMiB);  // the pages of both
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined.data[0], 'b');
  EXPECT_EQ(joined.data[2 * kMiB], 'a');
  PageMapping grown = memory.Grow(joined, 7 * kMiB);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown.data[0], 'b');
  EXPECT_EQ(grown.data[4 * kMiB - 1], 'a');
  EXPECT_EQ(grown.data[8 * kMiB - 1], 0);
  memory.Unmap(grown, false);
  PageMemory::ForceNoGranuleMovesForTesting(false);
}

// The rules of a mapping's three counters.
TEST(PageMemoryTest, AMappingsCountersFollowTheirRules) {
  PageMemory memory(0);
  PageMapping huge = memory.Map(3 * kMiB);
  PageMapping small = memory.Map(5000);
  ASSERT_TRUE(huge && small);
  struct Case {
    const char* what;
    PageMapping mapping;
    bool consistent;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"as mapped", huge, true},
      {"all warm, a granule discarded", {huge.data, huge.size, huge.size, kMiB * 2}, true},
      {"small, whole pages", small, true},
      {"warm beyond the size", {huge.data, huge.size, huge.size + 1, 0}, false},
      {"discarded beyond the size", {huge.data, huge.size, 0, huge.size + 2 * kMiB}, false},
      {"discarded, not whole granules", {huge.data, huge.size, 0, 4096}, false},
      {"huge, not whole granules", {huge.data, 3 * kMiB, 0, 0}, false},
      {"huge, not aligned", {huge.data + 4096, 2 * kMiB, 0, 0}, false},
      {"small, not whole pages", {small.data, 5000, 0, 0}, false},
      {"counters without pages", {nullptr, 0, 4096, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.mapping.Consistent(), c.consistent) << c.what;
  memory.Unmap(huge, false);
  memory.Unmap(small, false);
}

// A vector sized from an estimate gives back what its values do not take:
// whole huge pages from one on, whole pages below; it can grow again.
TEST(PageVectorTest, ShrinksToItsValues) {
  PageVector<char> large;
  large.reserve(9 * kMiB);
  large.append(3 * kMiB + 1, 'l');
  large.ShrinkToFit();
  EXPECT_EQ(large.capacity(), 4 * kMiB);
  EXPECT_EQ(large[3 * kMiB], 'l');
  large.append(2 * kMiB, 'm');
  EXPECT_EQ(large[3 * kMiB], 'l');
  EXPECT_EQ(large[5 * kMiB], 'm');

  PageVector<int32_t> small;
  small.reserve(200000);
  ASSERT_TRUE(small.mapped());
  for (int32_t i = 0; i < 3000; ++i) small.push_back(i);
  small.ShrinkToFit();
  EXPECT_EQ(small.capacity(), 3 * 4096 / sizeof(int32_t));
  EXPECT_EQ(small[2999], 2999);
  small.push_back(3000);
  EXPECT_EQ(small[3000], 3000);
}

TEST(PageMemoryTest, DiscardedPagesReadAsZeros) {
  PageMemory memory(0);
  PageMapping m = memory.Map(4 * kMiB);
  std::memset(m.data, 'x', m.size);
  // Only whole pages inside the range go.
  PageMemory::Discard(m.data + 100, m.data + 3 * 4096 + 100);
  EXPECT_EQ(m.data[4095], 'x');
  EXPECT_EQ(m.data[4096], 0);
  EXPECT_EQ(m.data[3 * 4096 - 1], 0);
  EXPECT_EQ(m.data[3 * 4096], 'x');
  memory.Unmap(m, false);
}

TEST(PageVectorTest, KeepsItsValuesFromTheHeapIntoMappedPages) {
  PageVector<int32_t> v;
  std::vector<int32_t> want;
  // From heap storage across the threshold into mapped pages and beyond.
  for (int32_t i = 0; i < 1'000'000; ++i) {
    if (i % 3 == 0) {
      v.push_back(i);
    } else if (i % 3 == 1) {
      v.append(&i, 1);
    } else {
      *v.Extend(1) = i;
    }
    want.push_back(i);
  }
  EXPECT_TRUE(v.mapped());
  ASSERT_EQ(v.size(), want.size());
  EXPECT_TRUE(std::equal(v.begin(), v.end(), want.begin()));
  v.append(3, 7);
  EXPECT_EQ(v[v.size() - 1], 7);
  EXPECT_EQ(v[v.size() - 3], 7);

  PageVector<int32_t> copy = v;
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), v.begin(), v.end()));
  PageVector<int32_t> moved = std::move(copy);
  EXPECT_EQ(moved.size(), v.size());
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from vector is empty
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_GE(moved.capacity(), v.size());

  PageVector<char> small;
  small.reserve(100);
  EXPECT_FALSE(small.mapped());
}

TEST(PageVectorTest, AGivenUpVectorStaysWarmUnlessItsPagesWereDiscarded) {
  // Whatever earlier tests left warm is taken out first.
  PageMemory& memory = PageMemory::Default();
  memory.DropWarm();
  {
    PageVector<char> body;
    std::memset(body.Extend(3 * kMiB), 'b', 3 * kMiB);
    body.DiscardPrefix(2 * kMiB);
    EXPECT_EQ(body[0], 0);
    EXPECT_EQ(body[2 * kMiB - 1], 0);
    EXPECT_EQ(body[2 * kMiB], 'b');
  }
  EXPECT_EQ(memory.WarmBytes(), 0u);
  const char* pages = nullptr;
  {
    PageVector<char> column;
    pages = column.Extend(3 * kMiB);
  }
  EXPECT_EQ(memory.WarmBytes(), 4 * kMiB);
  PageMapping again = memory.Map(3 * kMiB);
  EXPECT_EQ(again.data, pages);
  memory.Unmap(again, false);
}

}  // namespace
}  // namespace quarnix
