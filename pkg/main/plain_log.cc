/*
 * Formats times in the local zone and joins them with a message into one unstructured log line for
 * standard error.
 */
#include "pkg/main/plain_log.h"

#include "base/strings.h"
#include "host/serving/handshake.h"

namespace quarnix {
namespace {

// strftime returns 0 when the text does not fit, which gives an empty string; both formats used
// here need 19 characters for a four-digit year.
std::string FormatLocal(std::time_t t, const char* format) {
  std::tm tm = {};
  localtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string PlainLogLine(std::string_view message, std::time_t t) {
  return StrCat(FormatLocal(t, "%Y/%m/%d %H:%M:%S"), " ", message, "\n");
}

std::string LocalDateTime(std::time_t t) { return FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

void WritePlainLog(std::string_view message) { WriteBestEffort(2, PlainLogLine(message, std::time(nullptr))); }

}  // namespace quarnix
