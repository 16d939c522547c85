// The standalone modes through the packaged launcher: the standalone files
// belong next to the file the host starts, and the server finds the other
// plugin processes by the executable's name, although the kernel records
// the loader under lib/ as the running file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "backend.grpc.pb.h"
#include "tests/package/package_support.h"

namespace quarnix::e2e {
namespace {

namespace fs = std::filesystem;

// The unpacked package under names of its own (plugin.json's executable and
// the launcher), so that the standalone server's search for other plugin
// processes (pgrep -f) finds no process of any other test.
class PackageCopy {
 public:
  PackageCopy() {
    static std::atomic<int> counter{0};
    name_ = "gpx_package_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    error_ = Unpack(dir_.path());
    if (!error_.empty()) return;
    fs::rename(ExecutableOf(ExecutableName(HostPlatform())), ExecutableOf(name_ + "_" + HostPlatform()));
    std::ofstream(folder() + "/plugin.json") << R"({"id":"quarnix-datasource","executable":")" << name_ << "\"}";
  }
  const std::string& error() const { return error_; }
  std::string folder() const { return dir_ / kPluginId; }
  std::string launcher() const { return ExecutableOf(name_ + "_" + HostPlatform()); }
  std::string file(const std::string& name) const { return folder() + "/" + name; }

 private:
  std::string ExecutableOf(const std::string& name) const { return folder() + "/" + name; }

  TempDir dir_;
  std::string name_;
  std::string error_;
};

TEST(PackageStandalone, ServerAndClientThroughTheLauncher) {
  PackageCopy copy;
  ASSERT_EQ(copy.error(), "");

  PluginProcess server(copy.launcher(), {"-standalone"}, {});
  ASSERT_TRUE(server.WaitForStderr("\"@message\":\"Standalone plugin server\"")) << server.Stderr();
  EXPECT_NE(server.Stderr().find(R"("dir":")" + copy.folder() + "\""), std::string::npos) << server.Stderr();
  const std::string address = ReadText(copy.file("standalone.txt"));
  ASSERT_TRUE(std::regex_match(address, std::regex(":[0-9]+"))) << address;
  EXPECT_EQ(ReadText(copy.file("pid.txt")), std::to_string(server.pid()));
  EXPECT_FALSE(fs::exists(copy.file("lib/" + HostPlatform() + "/standalone.txt")));

  // The host starts the plugin again: it finds the server and sends the host there.
  PluginProcess client(copy.launcher(), {}, HostEnv());
  EXPECT_EQ(client.HandshakeLine().value_or(""), "1|2|tcp|" + address + "|grpc") << client.Stderr();

  // Stopping the server removes its files and ends the other plugin process,
  // found by the executable's name.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.ExitCode(), 0) << server.Stderr();
  EXPECT_FALSE(fs::exists(copy.file("standalone.txt")));
  EXPECT_FALSE(fs::exists(copy.file("pid.txt")));
  const std::optional<int> status = client.WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

// The client reads standalone.txt next to the launcher, not next to the
// plugin under lib/.
TEST(PackageStandalone, TheClientReadsTheFilesNextToTheLauncher) {
  struct Case {
    std::string file;  // where standalone.txt is written
    std::string want;  // the handshake line's start
  };
  const Case cases[] = {
      {"standalone.txt", "1|2|tcp|:4321|grpc"},
      {"lib/" + HostPlatform() + "/standalone.txt", "1|2|unix|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    PackageCopy copy;
    ASSERT_EQ(copy.error(), "");
    std::ofstream(copy.file(c.file)) << ":4321\n";
    PluginProcess plugin(copy.launcher(), {}, HostEnv({"TMPDIR=" + copy.folder()}));
    const std::string line = plugin.HandshakeLine().value_or("");
    EXPECT_EQ(line.substr(0, c.want.size()), c.want) << line << plugin.Stderr();
  }
}

}  // namespace
}  // namespace quarnix::e2e
