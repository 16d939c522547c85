// Plain log lines: "2006/01/02 15:04:05 message" in local time, written to
// standard error outside the structured log format. The start-up checks of
// the standalone modes use them.
//
// Thread-safe.
#ifndef QUARNIX_PKG_MAIN_PLAIN_LOG_H_
#define QUARNIX_PKG_MAIN_PLAIN_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace quarnix {

// "2006/01/02 15:04:05 <message>\n" for the local time `t`.
std::string PlainLogLine(std::string_view message, std::time_t t);

// Writes PlainLogLine(message, now) to descriptor 2 in one write.
void WritePlainLog(std::string_view message);

// "2006-01-02 15:04:05" for the local time `t`.
std::string LocalDateTime(std::time_t t);

}  // namespace quarnix

#endif  // QUARNIX_PKG_MAIN_PLAIN_LOG_H_
