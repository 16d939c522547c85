/*
 * Supplies the time side of a log record: the clock, the timestamp text and the text of durations.
 * A record takes its instant and optional offset from LogClockNow and passes them to
 * AppendRecordTimestamp, which keeps the last second's text per thread and rewrites just the
 * microseconds. The clock state is a set of atomics that logging threads read without a lock,
 * while changes go through one mutex. A counter of time zone changes tells the threads when their
 * kept text is stale.
 */
#include "diagnostics/log_time.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/mutex.h"
#include "base/strings.h"
#include "diagnostics/log_hooks.h"

namespace quarnix {

namespace {

// The log clock, a test hook (see log_hooks.h); read without a lock.
Mutex g_clock_mu;  // serialises changes of the clock below
// Decides whether the two values below count. It is stored last, with release, so a reader that
// sees it set through an acquire load also sees the values stored before it.
std::atomic<bool> g_clock_fixed{false};
std::atomic<int64_t> g_clock_unix_nanos{0};
std::atomic<int> g_clock_offset_seconds{0};
std::atomic<uint64_t> g_zone_generation{0};  // see LocalZoneChanged()

// Writes `v` (>= 0) as `width` decimal digits, zero-padded, at `p`.
void PutDigits(char* p, int64_t v, int width) {
  // Fills from the right, so 5 with width 2 gives 05; digits beyond the width are dropped.
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void AppendTwoDigits(std::string& out, int v) {
  char buf[2];
  PutDigits(buf, v, 2);
  out.append(buf, 2);
}

// An instant as whole seconds since 1970 and the nanoseconds after them.
struct UnixSecond {
  int64_t secs;
  int64_t nanos;  // 0..999999999
};

UnixSecond SplitUnixNanos(int64_t unix_nanos) {
  // Floor division keeps instants before 1970 on the right second.
  UnixSecond t{unix_nanos / 1'000'000'000, unix_nanos % 1'000'000'000};
  // C++ division rounds toward zero: -1 gives second 0 and remainder -1, which this turns into
  // second -1 and 999999999 nanoseconds.
  if (t.nanos < 0) {
    t.nanos += 1'000'000'000;
    --t.secs;
  }
  return t;
}

// Appends 2025-01-23T14:01:18.657123+01:00 for the instant `t` seen at
// `offset_seconds` east of UTC.
void AppendTimestamp(std::string& out, UnixSecond t, long offset_seconds) {
  const int64_t secs = t.secs;
  const int64_t nanos = t.nanos;
  // Nanoseconds since 1970 in an int64 keep the year within 1677..2262, so
  // it always has four digits.
  const std::chrono::sys_seconds local{std::chrono::seconds(secs + offset_seconds)};
  // Floor, not a plain cast, so that times before 1970 land on their own day and `second_of_day`
  // stays within 0..86399.
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const int64_t second_of_day = (local - day).count();
  char buf[26];  // 2025-01-23T14:01:18.657123
  PutDigits(buf, static_cast<int>(date.year()), 4);
  buf[4] = '-';
  PutDigits(buf + 5, static_cast<unsigned>(date.month()), 2);
  buf[7] = '-';
  PutDigits(buf + 8, static_cast<unsigned>(date.day()), 2);
  buf[10] = 'T';
  // For 14:01:18 `second_of_day` is 50478: 50478 / 3600 is 14, 50478 / 60 % 60 is 1 and 50478 % 60
  // is 18.
  PutDigits(buf + 11, second_of_day / 3600, 2);
  buf[13] = ':';
  PutDigits(buf + 14, second_of_day / 60 % 60, 2);
  buf[16] = ':';
  PutDigits(buf + 17, second_of_day % 60, 2);
  buf[19] = '.';
  PutDigits(buf + 20, nanos / 1000, 6);
  out.append(buf, sizeof buf);
  // A local zone that happens to be at offset zero is written as Z too.
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  long off = offset_seconds;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  // Seconds of the offset are cut off: -19800 gives 330 minutes and so -05:30.
  const long minutes = off / 60;
  AppendTwoDigits(out, static_cast<int>(minutes / 60 % 100));
  out.push_back(':');
  AppendTwoDigits(out, static_cast<int>(minutes % 60));
}

// Asks for the offset at the given instant, not at present, so daylight saving time is that of the
// record. An instant that can't be converted counts as UTC.
long LocalOffsetSeconds(int64_t unix_seconds) {
  const time_t secs = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

}  // namespace

void AppendRecordTimestamp(std::string& out, int64_t unix_nanos, std::optional<long> fixed_offset) {
  struct LastSecond {
    // No int64 of nanoseconds splits into this second, so a thread's first call misses and fills
    // the text.
    int64_t secs = std::numeric_limits<int64_t>::min();
    std::optional<long> fixed_offset;
    uint64_t zone_generation = 0;
    char text[40];  // its timestamp, at most 32 bytes
    size_t size = 0;
  };
  thread_local LastSecond last;
  const UnixSecond t = SplitUnixNanos(unix_nanos);
  const uint64_t zone_generation = g_zone_generation.load(std::memory_order_relaxed);
  // An absent offset differs from a fixed 0, so local and fixed stamps of one second are not mixed
  // up.
  if (t.secs != last.secs || fixed_offset != last.fixed_offset || zone_generation != last.zone_generation) {
    std::string text;
    // The fraction is left at zero here, as it is overwritten on each call, hit or miss.
    AppendTimestamp(text, UnixSecond{t.secs, 0}, fixed_offset ? *fixed_offset : LocalOffsetSeconds(t.secs));
    std::memcpy(last.text, text.data(), text.size());
    last.size = text.size();
    last.secs = t.secs;
    last.fixed_offset = fixed_offset;
    last.zone_generation = zone_generation;
  }
  constexpr size_t kMicrosAt = 20;  // after "2025-01-23T14:01:18."
  const size_t at = out.size();
  out.append(last.text, last.size);
  // Works in place on the copy in `out`; the kept text stays as it was for the next record of this
  // second.
  PutDigits(out.data() + at + kMicrosAt, t.nanos / 1000, 6);
}

LogTime LogClockNow() {
  if (g_clock_fixed.load(std::memory_order_acquire)) {
    return LogTime{g_clock_unix_nanos.load(std::memory_order_relaxed),
                   g_clock_offset_seconds.load(std::memory_order_relaxed)};
  }
  // Without an offset the timestamp is made in the local zone.
  return LogTime{UnixNanos(Now()), std::nullopt};
}

std::string FormatLogTimestamp(TimePoint t) {
  std::string out;
  const UnixSecond s = SplitUnixNanos(UnixNanos(t));
  AppendTimestamp(out, s, LocalOffsetSeconds(s.secs));
  return out;
}

// Uses the largest fitting unit below one second and hours, minutes and seconds from there on:
// 1500 ns gives 1.5µs, and 3661.5 seconds give 1h1m1.5s.
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t v = d.count();
  if (v == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    // Negating as unsigned also works for the lowest int64, whose positive value an int64 can't
    // hold.
    u = 0 - u;
  }
  // Appends "<whole>[.<fraction>]" where fraction has `digits` digits with
  // trailing zeros dropped.
  auto append_fixed = [&out](uint64_t whole, uint64_t fraction, int digits) {
    StrAppend(out, whole);
    if (fraction == 0) return;
    char buf[16];
    for (int k = digits - 1; k >= 0; --k) {
      buf[k] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    // A fraction of 500 with 3 digits is 500 in the buffer and shrinks to 5; it isn't zero here,
    // so at least one digit remains.
    int len = digits;
    while (len > 0 && buf[len - 1] == '0') --len;
    out.push_back('.');
    out.append(buf, static_cast<size_t>(len));
  };
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u < 1000) {
      append_fixed(u, 0, 0);
      out += "ns";
    } else if (u < 1'000'000) {
      append_fixed(u / 1000, u % 1000, 3);
      out += "\xC2\xB5s";  // U+00B5 MICRO SIGN
    } else {
      append_fixed(u / 1'000'000, u % 1'000'000, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t secs = u / kSecond;
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60 % 60;
  if (hours > 0) {
    StrAppend(out, hours);
    out.push_back('h');
  }
  // Tests the total, not `minutes`, so that a full hour keeps its zero minutes: 1h0m0s.
  if (secs >= 60) {
    StrAppend(out, minutes);
    out.push_back('m');
  }
  append_fixed(secs % 60, u % kSecond, 9);
  out.push_back('s');
  return out;
}

namespace log_internal {

void SetLogClock(const LogClock& clock) {
  MutexLock lock(g_clock_mu);
  // Turns the fixed clock off while its values change; threads that read the flag now use the real
  // time.
  g_clock_fixed.store(false, std::memory_order_release);
  g_clock_unix_nanos.store(UnixNanos(clock.time), std::memory_order_relaxed);
  g_clock_offset_seconds.store(clock.utc_offset_seconds, std::memory_order_relaxed);
  g_clock_fixed.store(clock.fixed, std::memory_order_release);
}

// Makes each thread's kept timestamp miss on its next use, so that the local offset is looked up
// again even within the same second.
void LocalZoneChanged() { g_zone_generation.fetch_add(1, std::memory_order_relaxed); }

LogClock CurrentLogClock() {
  // Under the lock of SetLogClock, so the three values come from one setting and can be put back
  // later.
  MutexLock lock(g_clock_mu);
  return LogClock{g_clock_fixed.load(std::memory_order_acquire),
                  TimeFromUnixNanos(g_clock_unix_nanos.load(std::memory_order_relaxed)),
                  g_clock_offset_seconds.load(std::memory_order_relaxed)};
}

}  // namespace log_internal

}  // namespace quarnix
