/*
 * Reads and writes whole files with plain system calls, using one descriptor per call and closing
 * it on success and on error. Reads and writes interrupted by a signal are retried, and other
 * failures become an Error naming the step and the path.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"

namespace quarnix {

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, StrCat("open ", path));
  std::string out;
  struct stat st;
  // The size only saves reallocations; the loop below reads until it gets 0 bytes.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the value is saved first.
      const int saved = errno;
      ::close(fd);
      return Error::FromErrno(saved, StrCat("read ", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, StrCat("open ", path));
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return Error::FromErrno(saved, StrCat("write ", path));
    }
    // write() may take only part of the data, so the loop goes on with the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Error::FromErrno(errno, StrCat("close ", path));
  return Error();
}

}  // namespace quarnix
