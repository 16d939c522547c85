// Time points written as text for people: RFC 3339 in UTC.
//
// Thread-safety: thread-safe; shares no state.
#ifndef QUARNIX_BASE_TIME_TEXT_H_
#define QUARNIX_BASE_TIME_TEXT_H_

#include <cstdint>
#include <string>

namespace quarnix {

// RFC 3339 in UTC with as many fractional digits as the value needs (none,
// 3, 6 or 9): "2024-01-23T10:00:00Z", "2024-01-23T10:00:00.250Z".
std::string FormatRfc3339(int64_t unix_nanos);

}  // namespace quarnix

#endif  // QUARNIX_BASE_TIME_TEXT_H_
