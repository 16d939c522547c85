// Helpers for the tests of the package that package_setup made: where it
// is, which platforms it holds, unpacking it, and a root directory that
// holds nothing but a static shell and the unpacked plugin folder.
//
// Not thread-safe: one test thread uses them.
#ifndef QUARNIX_TESTS_PACKAGE_PACKAGE_SUPPORT_H_
#define QUARNIX_TESTS_PACKAGE_PACKAGE_SUPPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/plugin_process.h"

namespace quarnix::e2e {

inline constexpr char kPluginId[] = "quarnix-datasource";
inline constexpr char kVersion[] = QUARNIX_PACKAGE_VERSION;

// The plugin folder and the zip that package_setup made.
std::string PackageFolder();
std::string PackageZip();

// "linux_amd64" or "linux_arm64": the platform of this machine.
std::string HostPlatform();
// The platforms whose executables the package holds.
std::vector<std::string> PackagedPlatforms();
// "gpx_quarnix-datasource_linux_amd64", ...
std::string ExecutableName(const std::string& platform);
// The C library's dynamic loader of `platform`: "ld-linux-x86-64.so.2", ...
std::string LoaderName(const std::string& platform);

// Why `platform`'s programs cannot run here, or "" when they can: this
// machine's own, or arm64 through a registered emulator that works inside
// a root of its own (binfmt_misc's "F" flag).
std::string WhyNotRunnable(const std::string& platform);

// Runs `argv` with exactly `env` to its end (at most `limit`); its exit
// status, or -1 when it did not end normally.
struct Ran {
  int exit_code = -1;
  std::string out, err;
};
Ran RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             std::chrono::milliseconds limit = 60s);

// Unpacks the package's zip into `dir` with unzip, as an operator would;
// the error, or "" when it worked.
std::string Unpack(const std::string& dir);

// A fresh root directory holding /bin/sh (Debian's statically linked
// busybox), an empty /sock for the plugin's socket, and the package
// unpacked into /quarnix-datasource: no C library, no /etc, /proc or /dev.
class PluginRoot {
 public:
  PluginRoot();
  // Empty when the root is ready, else what went wrong.
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_.path(); }
  // The executable of `platform` as seen inside the root.
  static std::string Executable(const std::string& platform);

  // Writes `content` to `file` (an absolute path inside the root), making
  // its directories.
  void Write(const std::string& file, const std::string& content);
  // Removes /etc with everything in it.
  void ClearEtc();

  // Starts the plugin of `platform` in the root as the host starts it:
  // through chroot, with the cookie variable, PLUGIN_UNIX_SOCKET_DIR=/sock
  // and `extra` as its whole environment.
  std::unique_ptr<PluginProcess> StartPlugin(const std::string& platform, std::vector<std::string> args = {},
                                             std::vector<std::string> extra = {});
  // The socket named in a handshake line, as seen from outside the root.
  std::string SocketOutside(const std::string& handshake_line) const;

 private:
  TempDir dir_;
  std::string error_;
};

}  // namespace quarnix::e2e

#endif  // QUARNIX_TESTS_PACKAGE_PACKAGE_SUPPORT_H_
