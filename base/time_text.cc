/*
 * Splits nanoseconds since the epoch into a calendar date and a time of day, prints both, and adds
 * a fraction only when the second is not whole.
 */
#include "base/time_text.h"

#include <chrono>
#include <cstdio>

namespace quarnix {

using namespace std::chrono;

std::string FormatRfc3339(int64_t unix_nanos) {
  sys_time<nanoseconds> t{nanoseconds(unix_nanos)};
  // Rounds down, not toward zero, so times before 1970 count forward from their own midnight:
  // -250000000 gives 1969-12-31 and 23:59:59.75.
  sys_days day = floor<days>(t);
  year_month_day date(day);
  hh_mm_ss<nanoseconds> tod(t - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  int64_t ns = tod.subseconds().count();
  if (ns != 0) {
    char frac[24];  // "." and the digits of any 64-bit value
    // Picks the shortest form that loses nothing; zero padding keeps the digits in place, so 1000
    // ns prints as .000001.
    if (ns % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1'000'000));
    } else if (ns % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    }
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace quarnix
