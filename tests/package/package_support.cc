/*
 * Finds the package through paths fixed at build time, runs programs from it, and builds a
 * directory that a packaged plugin can be started in with chroot. Platform names tie the helpers
 * together: the launcher, the loader and the question whether a program can run here all derive
 * from them. RunToEnd carries Unpack, and Unpack fills the root that the PluginRoot constructor
 * prepares. That constructor reports failure through error(), so callers check it before
 * StartPlugin.
 */
#include "tests/package/package_support.h"

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarnix::e2e {
namespace {

namespace fs = std::filesystem;

// Debian's qemu-user-static registers its arm64 emulator under this name.
constexpr char kArm64Handler[] = "/proc/sys/fs/binfmt_misc/qemu-aarch64";

}  // namespace

std::string PackageFolder() { return std::string(QUARNIX_PACKAGE_DIR) + "/" + kPluginId; }

std::string PackageZip() { return std::string(QUARNIX_PACKAGE_DIR) + "/" + kPluginId + "-" + kVersion + ".zip"; }

// Decided when the tests are compiled; an architecture without a name stops the build.
std::string HostPlatform() {
#if defined(__x86_64__)
  return "linux_amd64";
#elif defined(__aarch64__)
  return "linux_arm64";
#else
#error "no platform name for this architecture"
#endif
}

std::vector<std::string> PackagedPlatforms() {
  std::vector<std::string> platforms;
  for (const char* platform : {"linux_amd64", "linux_arm64"}) {
    // The launcher alone decides: a platform counts as packaged even if its lib folder is
    // incomplete.
    if (fs::exists(PackageFolder() + "/" + ExecutableName(platform))) platforms.emplace_back(platform);
  }
  return platforms;
}

std::string ExecutableName(const std::string& platform) { return std::string("gpx_") + kPluginId + "_" + platform; }

std::string LoaderName(const std::string& platform) {
  return platform == "linux_arm64" ? "ld-linux-aarch64.so.1" : "ld-linux-x86-64.so.2";
}

std::string WhyNotRunnable(const std::string& platform) {
  // Comes first, so an arm64 machine needs no emulator for its own programs.
  if (platform == HostPlatform()) return "";
  if (platform != "linux_arm64") return "no way to run " + platform + " programs here";
  const std::string handler = ReadText(kArm64Handler);
  if (handler.empty()) {
    return std::string("no handler for arm64 programs is registered (") + kArm64Handler +
           "): as root, tools/arm64-emulation.sh registers Debian's qemu-user-static";
  }
  // A match at position 0 is required, so the word further down does not count.
  if (handler.rfind("enabled\n", 0) != 0) return std::string(kArm64Handler) + " is disabled";
  std::istringstream lines(handler);
  std::string line;
  while (std::getline(lines, line)) {
    // "flags: OCF" passes and "flags: OC" does not. The prefix has only a small f, so it cannot
    // match by itself.
    if (line.rfind("flags: ", 0) == 0 && line.find('F') != std::string::npos) return "";
  }
  return std::string(kArm64Handler) + " lacks the F flag: its emulator cannot be found inside another root";
}

Ran RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             std::chrono::milliseconds limit) {
  PluginProcess process(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), env);
  Ran ran;
  ran.exit_code = process.ExitCode(limit);
  ran.out = process.Stdout();
  ran.err = process.Stderr();
  return ran;
}

std::string Unpack(const std::string& dir) {
  const Ran unzip = RunToEnd({"/usr/bin/unzip", "-q", PackageZip(), "-d", dir});
  return unzip.exit_code == 0 ? "" : "unzip: " + std::to_string(unzip.exit_code) + " " + unzip.err;
}

PluginRoot::PluginRoot() {
  std::error_code ec;
  fs::create_directories(dir_ / "bin", ec);
  // Each step runs only if the one before it worked, which keeps the first error in `ec`.
  if (!ec) fs::create_directory(dir_ / "sock", ec);
  if (!ec) fs::copy_file("/bin/busybox", dir_ / "bin/sh", ec);
  if (ec) {
    error_ = "making the root: " + ec.message();
    return;
  }
  error_ = Unpack(path());
}

std::string PluginRoot::Executable(const std::string& platform) {
  return std::string("/") + kPluginId + "/" + ExecutableName(platform);
}

void PluginRoot::Write(const std::string& file, const std::string& content) {
  // Joined as strings on purpose: the path operator / would drop the root before an absolute
  // `file`, and "/etc/hosts" would then be the machine's own.
  const fs::path target = path() + file;
  fs::create_directories(target.parent_path());
  std::ofstream(target) << content;
}

void PluginRoot::ClearEtc() {
  std::error_code ec;
  // An /etc that does not exist is no error, so this also works on a fresh root.
  fs::remove_all(dir_ / "etc", ec);
}

std::unique_ptr<PluginProcess> PluginRoot::StartPlugin(const std::string& platform, std::vector<std::string> args,
                                                       std::vector<std::string> extra) {
  std::vector<std::string> argv = {path(), Executable(platform)};
  argv.insert(argv.end(), args.begin(), args.end());
  extra.emplace_back("PLUGIN_UNIX_SOCKET_DIR=/sock");
  return std::make_unique<PluginProcess>("/usr/sbin/chroot", std::move(argv), HostEnv(std::move(extra)));
}

std::string PluginRoot::SocketOutside(const std::string& handshake_line) const {
  const std::vector<std::string> fields = SplitFields(handshake_line);
  // The plugin reports "/sock/..." as it sees it inside the root; the root's path in front makes
  // it reachable from here. A short line gives "".
  return fields.size() > 3 ? path() + fields[3] : "";
}

}  // namespace quarnix::e2e
