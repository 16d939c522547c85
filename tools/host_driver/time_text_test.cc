/*
 * Tests ParseTimeArgument against a fixed current time, so that results can be written as exact
 * numbers. One table pairs texts with the milliseconds they must give, and a second list holds
 * texts that must all fail with the general time error.
 */
#include "tools/host_driver/time_text.h"

#include <gtest/gtest.h>

namespace quarnix::driver {
namespace {

constexpr int64_t kNow = 1737644478657;  // 2025-01-23T15:01:18.657Z

TEST(TimeTextTest, ReadsRelativeAbsoluteAndEpochTimes) {
  struct Case {
    std::string_view text;
    int64_t want;
  };
  // The entries with +01:00 and -05:00 fall in the same second as 15:01:18Z, which checks the sign
  // of the offset. The seven-digit fraction checks that extra digits are cut off.
  const Case cases[] = {
      {"now", kNow},
      {"1h", kNow - 3'600'000},
      {"now-1h", kNow - 3'600'000},
      {"1h30m", kNow - 5'400'000},
      {"90s", kNow - 90'000},
      {"500ms", kNow - 500},
      {"2d", kNow - 172'800'000},
      {"1w", kNow - 604'800'000},
      {"2025-01-23T15:01:18Z", 1737644478000},
      {"2025-01-23T15:01:18.657Z", 1737644478657},
      {"2025-01-23T15:01:18.6578912z", 1737644478657},
      {"2025-01-23t16:01:18.5+01:00", 1737644478500},
      {"2025-01-23T10:01:18-05:00", 1737644478000},
      {"1969-12-31T23:59:59Z", -1000},
      {"1737644478657", 1737644478657},
      {"-250", -250},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ParseTimeArgument(c.text, kNow);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TimeTextTest, RefusesWhatItCannotRead) {
  // Several are near misses: a space instead of T, a day not in the calendar, no zone, a one-digit
  // offset hour, and a space inside a duration.
  for (std::string_view text : {"", "1x", "h", "yesterday", "2025-01-23 15:01:18Z", "2025-02-30T00:00:00Z",
                                "2025-01-23T15:01:18", "2025-01-23T15:01:18+1:00", "now-", "1h 30m"}) {
    Result<int64_t> got = ParseTimeArgument(text, kNow);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_NE(got.error().message().find("want now, a duration such as 1h"), std::string::npos)
        << got.error().message();
  }
}

}  // namespace
}  // namespace quarnix::driver
