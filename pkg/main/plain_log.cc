#include "pkg/main/plain_log.h"

#include <unistd.h>

#include <cerrno>

#include "base/strings.h"

namespace quarnix {
namespace {

std::string formatLocal(std::time_t t, const char* format) {
  std::tm tm = {};
  localtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string PlainLogLine(std::string_view message, std::time_t t) {
  return StrCat(formatLocal(t, "%Y/%m/%d %H:%M:%S"), " ", message, "\n");
}

std::string LocalDateTime(std::time_t t) { return formatLocal(t, "%Y-%m-%d %H:%M:%S"); }

void WriteFully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WritePlainLog(std::string_view message) { WriteFully(2, PlainLogLine(message, std::time(nullptr))); }

}  // namespace quarnix
