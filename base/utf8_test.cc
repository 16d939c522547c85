/*
 * Runs Utf8Prefix over a table of texts and byte limits, from limits at or past the end to cuts
 * inside two-, three- and four-byte sequences.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quarnix {
namespace {

TEST(Utf8PrefixTest, CutsOnlyBetweenSequences) {
  struct Case {
    std::string_view text;
    size_t limit;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcdef", 3, "abc"},
      {"", 0, ""},
      {"a\xC3\xA9z", 2, "a"},  // inside the é
      {"a\xC3\xA9z", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // inside the second €
      {"\xF0\x9F\x98\x80", 3, ""},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row.
  for (const Case& c : cases) EXPECT_EQ(Utf8Prefix(c.text, c.limit), c.want) << c.text << " " << c.limit;
}

}  // namespace
}  // namespace quarnix
