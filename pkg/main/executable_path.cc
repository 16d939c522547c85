/*
 * Settles which file counts as the plugin's executable. InitExecutablePath moves the launcher's
 * path from the environment into a process-wide slot, and ExecutablePath answers from that slot
 * or, when it is empty, asks the kernel through /proc on each call.
 */
#include "pkg/main/executable_path.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace quarnix {
namespace {

// Written by InitExecutablePath before other threads start, read-only after.
std::optional<std::string>& LauncherPath() {
  // Allocated once and never destroyed, so a thread still running during exit can read it.
  static auto* path = new std::optional<std::string>();
  return *path;
}

Result<std::string> RunningFilePath() {
  std::string buf(4096, '\0');
  // readlink writes no terminating zero, so its return value is the only source of the length.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Error::FromErrno(errno, "readlink /proc/self/exe");
  buf.resize(static_cast<size_t>(n));
  // Linux appends this suffix once the running file has been unlinked, as when it is replaced on
  // disk: "/p/plugin (deleted)" becomes "/p/plugin".
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

}  // namespace

void InitExecutablePath() {
  const char* value = std::getenv(kExecutablePathVariable);
  if (value == nullptr || *value == '\0') {
    LauncherPath().reset();
    ::unsetenv(kExecutablePathVariable);
    return;
  }
  // Copied before unsetenv, because the pointer from getenv refers to the environment being
  // changed.
  LauncherPath() = std::string(value);
  ::unsetenv(kExecutablePathVariable);
  // The kernel keeps the first 15 bytes of the name.
  const std::string& path = *LauncherPath();
  // For a path without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the
  // name.
  const std::string name = path.substr(path.rfind('/') + 1).substr(0, 15);
  ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

Result<std::string> ExecutablePath() {
  if (const std::optional<std::string>& path = LauncherPath()) return *path;
  return RunningFilePath();
}

}  // namespace quarnix
