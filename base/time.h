// Time points as the plugin uses them: instants with nanosecond resolution on
// the Unix time line, without a time zone.
#ifndef QUARNIX_BASE_TIME_H_
#define QUARNIX_BASE_TIME_H_

#include <chrono>
#include <cstdint>

namespace quarnix {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

inline TimePoint TimeFromUnixNanos(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }
inline int64_t UnixNanos(TimePoint t) { return t.time_since_epoch().count(); }
// Whole milliseconds since the epoch, sub-millisecond parts dropped (toward zero).
inline int64_t UnixMillis(TimePoint t) { return t.time_since_epoch().count() / 1000000; }
inline TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace quarnix

#endif  // QUARNIX_BASE_TIME_H_
