// The time of log records: the clock they are stamped with and the texts of
// instants ("@timestamp") and durations that records carry.
//
// The log clock is the real clock unless a test fixes it (see LogCapture).
// A thread's records come many to a second, so each thread keeps the text of
// its last second and the local offset then, and writes only the
// microseconds anew.
//
// Thread-safety: all functions may be called from any thread.
#ifndef QUARNIX_DIAGNOSTICS_LOG_TIME_H_
#define QUARNIX_DIAGNOSTICS_LOG_TIME_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace quarnix {

// The "@timestamp" text of `t` in the process's local time zone:
// 2025-01-23T14:01:18.657123+01:00, or ...Z when the offset is zero.
std::string FormatLogTimestamp(TimePoint t);

// A duration as text: 1m30.5s, 2h0m0s, 4.5s, 250.123ms, 12.5µs, 800ns, 0s;
// negative durations with a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// The instant a record is made at, by the log clock.
struct LogTime {
  int64_t unix_nanos;
  std::optional<long> utc_offset_seconds;  // none: the local zone's
};
LogTime LogClockNow();

// Appends the timestamp text of a record made at `unix_nanos`, at
// `fixed_offset` seconds east of UTC or, without it, in the local zone.
void AppendRecordTimestamp(std::string& out, int64_t unix_nanos, std::optional<long> fixed_offset);

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_LOG_TIME_H_
