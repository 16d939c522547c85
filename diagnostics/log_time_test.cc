/*
 * Compares timestamp and duration texts with tables of expected strings, and checks the stamps
 * that logged records carry. Zone-dependent tests share a fixture that changes TZ for the whole
 * process and puts it back afterwards. The log clock test hands SetLogClock an instant and an
 * offset instead, so its results don't depend on TZ.
 */
#include "diagnostics/log_time.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/log.h"
#include "diagnostics/testing/log_capture.h"

namespace quarnix {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2025-01-23T13:01:18.657123456Z
const TimePoint kFixedTime = TimeFromUnixNanos(1737637278657123456);

class TimeZoneTest : public testing::Test {
 protected:
  // The order matters: tzset reads the TZ just set, and LocalZoneChanged follows because threads
  // keep the offset of their last second and could go on using the old one.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
    log_internal::LocalZoneChanged();
  }
  void TearDown() override {
    if (saved_.has_value()) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    log_internal::LocalZoneChanged();
  }

 private:
  // Read while the fixture is constructed, before a test can call SetZone. No value means TZ was
  // unset, which TearDown restores by unsetting it again.
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(TimeZoneTest, TimestampShowsTheLocalOffset) {
  struct Case {
    const char* tz;
    TimePoint t;
    std::string expected;
  };
  // POSIX TZ offsets count west of UTC, so CET-1 gives +01:00 and XST+5:30 gives -05:30. Instants
  // round down to the microsecond: -1 ns still belongs to 1969, and 999 ns shows as .000000.
  const std::vector<Case> cases = {
      {"UTC0", kFixedTime, "2025-01-23T13:01:18.657123Z"},
      {"CET-1", kFixedTime, "2025-01-23T14:01:18.657123+01:00"},
      {"XST+5:30", kFixedTime, "2025-01-23T07:31:18.657123-05:30"},
      {"UTC0", TimeFromUnixNanos(0), "1970-01-01T00:00:00.000000Z"},
      {"UTC0", TimeFromUnixNanos(-1), "1969-12-31T23:59:59.999999Z"},
      {"UTC0", TimeFromUnixNanos(999), "1970-01-01T00:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatLogTimestamp(c.t), c.expected) << c.tz;
  }
}

TEST_F(TimeZoneTest, RecordsUseTheRealClockAndZone) {
  SetZone("CET-1");
  LogCapture capture;
  const TimePoint before = Now();
  DefaultLogger().Info("now");
  auto record = capture.Find("now");
  ASSERT_TRUE(record.has_value());
  const std::string stamp = record->String("@timestamp").value_or("");
  EXPECT_THAT(stamp,
              testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\+01:00)"));
  // The first 19 characters end with the seconds. Fixed-width fields and an equal offset make text
  // order match time order.
  EXPECT_GE(stamp, FormatLogTimestamp(before).substr(0, 19));

  // Most likely within the same second: the new zone shows at once.
  SetZone("UTC0");
  DefaultLogger().Info("now in UTC");
  auto utc = capture.Find("now in UTC");
  ASSERT_TRUE(utc.has_value());
  EXPECT_THAT(utc->String("@timestamp").value_or(""), testing::EndsWith("Z"));
}

TEST(LogClockTest, RecordsOfOneSecondKeepTheirOwnMicrosecondsAndOffset) {
  struct Case {
    int64_t unix_nanos;
    int offset;
    std::string expected;
  };
  // The first two share second and offset but not microseconds, the third changes the offset
  // within that second, and the last goes back to an earlier second at -19800 s, which is -05:30.
  const std::vector<Case> cases = {
      {1737637278657123456, 3600, "2025-01-23T14:01:18.657123+01:00"},
      {1737637278000001999, 3600, "2025-01-23T14:01:18.000001+01:00"},
      {1737637278999999999, 0, "2025-01-23T13:01:18.999999Z"},
      {1737637279000000000, 0, "2025-01-23T13:01:19.000000Z"},
      {1737637278657123456, -19800, "2025-01-23T07:31:18.657123-05:30"},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    log_internal::SetLogClock({true, TimeFromUnixNanos(c.unix_nanos), c.offset});
    DefaultLogger().Info("tick");
    ASSERT_FALSE(capture.Records().empty());
    EXPECT_EQ(capture.Records().back().String("@timestamp"), c.expected);
  }
}

TEST(DurationTest, GoStyleText) {
  // From one minute up, zero seconds are still written (1m0s), while fractions lose trailing
  // zeros. The magnitude of the minimum is one above the maximum, so it cannot be negated in
  // int64_t.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(800), "800ns"},
      {nanoseconds(1000), "1\xC2\xB5s"},
      {nanoseconds(12500), "12.5\xC2\xB5s"},
      {nanoseconds(999999), "999.999\xC2\xB5s"},
      {milliseconds(1), "1ms"},
      {nanoseconds(250123000), "250.123ms"},
      {nanoseconds(250123456), "250.123456ms"},
      {seconds(1), "1s"},
      {milliseconds(4500), "4.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {milliseconds(90500), "1m30.5s"},
      {hours(2), "2h0m0s"},
      {hours(2) + seconds(1), "2h0m1s"},
      {hours(100) + minutes(59) + milliseconds(59999), "100h59m59.999s"},
      {nanoseconds(-1), "-1ns"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

}  // namespace
}  // namespace quarnix
