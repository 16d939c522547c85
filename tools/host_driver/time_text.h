// Time texts of the host driver's command line and output.
//
// A time argument is one of:
//   "now"
//   a relative duration before now: "1h", "90m", "1h30m", "2d", "500ms",
//     also written "now-1h"; units ms, s, m, h, d (24 h) and w (7 d)
//   an absolute RFC 3339 time: "2024-01-23T10:00:00Z",
//     "2024-01-23T11:00:00.250+01:00" (a lower-case t or z is accepted too)
//   a whole number of milliseconds since the Unix epoch: "1737644478657"
//
// All functions are pure and thread-safe.
#ifndef QUARNIX_TOOLS_HOST_DRIVER_TIME_TEXT_H_
#define QUARNIX_TOOLS_HOST_DRIVER_TIME_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time_text.h"  // FormatRfc3339, for the output

namespace quarnix::driver {

// The instant `text` names, in epoch milliseconds, given the current time.
Result<int64_t> ParseTimeArgument(std::string_view text, int64_t now_ms);

// A duration text ("1h30m") in milliseconds; fails on anything else.
Result<int64_t> ParseDurationMillis(std::string_view text);

}  // namespace quarnix::driver

#endif  // QUARNIX_TOOLS_HOST_DRIVER_TIME_TEXT_H_
