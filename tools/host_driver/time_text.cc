/*
 * Turns time texts into epoch milliseconds by trying one reading after another. ParseTimeArgument
 * tries "now", then a whole number, then an RFC 3339 time recognised by its shape, and finally a
 * duration that it subtracts from the current time. The order settles what a text means: a bare
 * number is an epoch time and not a duration. A text that fails as a duration is reported with the
 * general time error, which names the accepted forms.
 */
#include "tools/host_driver/time_text.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>

#include "base/strings.h"

namespace quarnix::driver {

namespace {

using namespace std::chrono;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error InvalidTime(std::string_view text) {
  return Error::New(StrCat("invalid time ", GoQuote(text),
                           ": want now, a duration such as 1h, an RFC 3339 time or epoch milliseconds"));
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Fails before any character is read, so callers may pass a position beyond the end of the text.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Result<int64_t> ParseRfc3339Millis(std::string_view s) {
  const Error bad = InvalidTime(s);
  int year, month, day, hour, minute, second;
  // The length test comes before the direct indexing, which reaches s[16]. Twenty is the shortest
  // valid length: 19 characters of date and time, plus Z.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad;
  }
  size_t pos = 19;
  int64_t fraction_ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    if (pos == start) return bad;
    // Only three digits count and missing ones are zero: ".5" gives 500 and ".6578912" gives 657,
    // cut off rather than rounded.
    for (size_t i = 0; i < 3; ++i) {
      fraction_ms = fraction_ms * 10 + (start + i < pos ? s[start + i] - '0' : 0);
    }
  }
  int64_t offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad;
    }
    // Minutes ahead of UTC, subtracted below: 16:01:18+01:00 has offset 60 and becomes 15:01:18
    // UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // The calendar check refuses dates such as 30 February. Second 60 is allowed for leap seconds
  // and counts as the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad;
  // Negative before 1970: 1969-12-31T23:59:59Z is day -1 plus 86399 seconds, so -1000 ms in the
  // end.
  int64_t days = sys_days(date).time_since_epoch().count();
  int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + fraction_ms;
}

}  // namespace

Result<int64_t> ParseDurationMillis(std::string_view text) {
  const Error bad = Error::New(StrCat("invalid duration ", GoQuote(text), ": want e.g. 30s, 15m, 1h30m, 2d"));
  if (text.empty()) return bad;
  int64_t total = 0;
  size_t pos = 0;
  // Each round reads one number with its unit and adds it up: "1h30m" is 3,600,000 + 1,800,000 =
  // 5,400,000. A number without a unit matches no scale and fails.
  while (pos < text.size()) {
    size_t start = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    long long amount = 0;
    if (pos == start || !ParseInt64(text.substr(start, pos - start), amount)) return bad;
    // Takes all the letters in a row, so "ms" is not read as minutes followed by a stray s.
    size_t unit_start = pos;
    while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) ++pos;
    std::string_view unit = text.substr(unit_start, pos - unit_start);
    int64_t scale = 0;
    if (unit == "ms")
      scale = 1;
    else if (unit == "s")
      scale = 1000;
    else if (unit == "m")
      scale = 60'000;
    else if (unit == "h")
      scale = 3'600'000;
    else if (unit == "d")
      scale = 86'400'000;
    else if (unit == "w")
      scale = 604'800'000;
    else
      return bad;
    // Keeps this product within half the int64 range. The total so far is held to the same half,
    // so the addition below cannot overflow.
    if (amount > std::numeric_limits<int64_t>::max() / scale / 2) return bad;
    total += amount * scale;
    if (total > std::numeric_limits<int64_t>::max() / 2) return bad;
  }
  return total;
}

Result<int64_t> ParseTimeArgument(std::string_view text, int64_t now_ms) {
  text = TrimSpace(text);
  if (text == "now") return now_ms;
  long long epoch_ms = 0;
  // Negative numbers are accepted too: "-250" is 250 ms before the epoch.
  if (ParseInt64(text, epoch_ms)) return static_cast<int64_t>(epoch_ms);
  if (text.size() >= 20 && text[4] == '-') return ParseRfc3339Millis(text);
  std::string_view relative = text;
  // A lone "now-" leaves an empty text, which the duration reader refuses.
  if (relative.substr(0, 4) == "now-") relative.remove_prefix(4);
  Result<int64_t> duration = ParseDurationMillis(relative);
  if (!duration.ok()) return InvalidTime(text);
  return now_ms - *duration;
}

}  // namespace quarnix::driver
