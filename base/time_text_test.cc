/*
 * Compares FormatRfc3339 with fixed texts for each length of fraction, for the epoch itself, and
 * for an instant a quarter of a second before it, which must fall on the previous day.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quarnix {
namespace {

TEST(TimeTextTest, FormatsRfc3339InUtcWithTheNeededFraction) {
  struct Case {
    int64_t nanos;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1737644478657000000, "2025-01-23T15:01:18.657Z"},
      {1737644478000000000, "2025-01-23T15:01:18Z"},
      {1737644478000001000, "2025-01-23T15:01:18.000001Z"},
      {1737644478000000001, "2025-01-23T15:01:18.000000001Z"},
      {-250000000, "1969-12-31T23:59:59.750Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRfc3339(c.nanos), c.want) << c.nanos;
}

}  // namespace
}  // namespace quarnix
