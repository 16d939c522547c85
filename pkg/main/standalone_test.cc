/*
 * Tests the standalone start-up helpers against real directories, environment variables and child
 * processes. Tests that need files build them in a TempDir, call the helper and compare its value
 * or error message. Where a message ends in text that depends on the system, only its beginning is
 * compared. Tests that set the address variable clear it again, because the environment is shared
 * by the whole process.
 */
#include "pkg/main/standalone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarnix {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory that is removed with all its content when the object goes out of scope,
// so a case never sees the files of another.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "standalone-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }
  // Parent folders are created first because ofstream does not create them. The stream is a
  // temporary that closes at the end of the statement, so the content is on file before the code
  // under test reads it.
  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << content;
  }

 private:
  fs::path path_;
};

// Letters become upper case and each dash becomes an underscore, behind a fixed prefix.
TEST(Standalone, AddressVariableName) {
  EXPECT_EQ(StandaloneAddressVariable("quarnix-datasource"), "GF_PLUGIN_GRPC_ADDRESS_QUARNIX_DATASOURCE");
  EXPECT_EQ(StandaloneAddressVariable("a-b-c"), "GF_PLUGIN_GRPC_ADDRESS_A_B_C");
}

// Files are added from the lowest-ranked place to the highest and none is removed, so each step
// shows that the new place beats all those before it. Read backwards, the order is exe, exe/dist,
// work/dist, work, and exe again as the fallback.
TEST(Standalone, PluginDirectorySearchOrder) {
  TempDir t;
  const std::string exe = t / "exe";
  const std::string work = t / "work";
  fs::create_directories(exe);
  fs::create_directories(work + "/pkg");
  // Nothing found: the executable's directory.
  EXPECT_EQ(FindPluginDirectory(exe, work), exe);
  t.Write("work/plugin.json", "{}");
  EXPECT_EQ(FindPluginDirectory(exe, work), work);
  // A working directory named pkg stands for its parent.
  EXPECT_EQ(FindPluginDirectory(exe, work + "/pkg"), work);
  // In the working directory "dist" wins over the directory itself; for the executable's directory
  // below it is the other way round.
  t.Write("work/dist/plugin.json", "{}");
  EXPECT_EQ(FindPluginDirectory(exe, work), work + "/dist");
  t.Write("exe/dist/plugin.json", "{}");
  EXPECT_EQ(FindPluginDirectory(exe, work), exe + "/dist");
  t.Write("exe/plugin.json", "{}");
  EXPECT_EQ(FindPluginDirectory(exe, work), exe);
}

TEST(Standalone, PluginExecutableFromPluginJson) {
  struct Case {
    std::string root;    // plugin.json, or empty for none
    std::string nested;  // datasource/plugin.json, or empty for none
    std::string want;    // the executable, or "error: <message>"
  };
  const Case cases[] = {
      {R"({"executable":"gpx_x"})", "", "gpx_x"},
      {R"({"id":"x"})", R"({"executable":"../gpx_y"})", "gpx_y"},
      {"", R"({"executable":"../gpx_y"})", "gpx_y"},
      {R"({"executable":""})", R"({"executable":"gpx_y"})", "error: plugin.json is missing: executable"},
      // When both fail, the first failure counts.
      {"", R"({"executable":"gpx_y"})", "error: open "},
      {R"({"executable":7})", "", "error: plugin.json is missing: executable"},
      {R"({"id":"x"})", R"({"executable":"../"})", "error: plugin.json is missing: executable"},
  };
  for (const Case& c : cases) {
    TempDir t;
    // An empty string means that the file is not written at all, which differs from a file with no
    // content.
    if (!c.root.empty()) t.Write("plugin.json", c.root);
    if (!c.nested.empty()) t.Write("datasource/plugin.json", c.nested);
    Result<std::string> got = ReadPluginExecutable(t.path().string());
    if (c.want.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(got.ok()) << c.root << " " << c.nested;
      // "error: " has 7 characters, so substr(7) leaves the expected message. It is compared as a
      // prefix, since "open " is followed by a path that changes with every run.
      EXPECT_EQ(got.error().message().rfind(c.want.substr(7), 0), 0u) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  TempDir empty;
  Result<std::string> none = ReadPluginExecutable(empty.path().string());
  ASSERT_FALSE(none.ok());
  // With neither file present, the error names the root plugin.json, not the nested one.
  EXPECT_EQ(none.error().message().rfind("open " + (empty / "plugin.json"), 0), 0u) << none.error().message();
}

TEST(Standalone, RunCommandWithoutShell) {
  // A shell would split the command at ";" and expand "$HOME"; here both arrive at echo as plain
  // arguments. The newline that echo adds stays in the output.
  Result<std::string> out = RunCommand({"echo", "a;b", "$HOME"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "a;b $HOME\n");  // no shell: nothing is interpreted

  Result<std::string> failed = RunCommand({"false"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "exit status 1");

  Result<std::string> missing = RunCommand({"no-such-command-quarnix"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-command-quarnix\": executable file not found in $PATH");
}

// Each call leaves out just one of the two values, so each message can be tied to its own check.
TEST(Standalone, ServerNeedsAddressAndDirectory) {
  EXPECT_EQ(RunStandaloneServer({}, "", "/tmp").message(), "standalone address must be specified");
  EXPECT_EQ(RunStandaloneServer({}, ":1", "").message(), "directory must be specified");
}

TEST(Standalone, ServerFilesThatCannotBeWritten) {
  TempDir t;
  // The directory "missing" is never created, so opening standalone.txt inside it fails and the
  // call returns instead of serving.
  const Error e = RunStandaloneServer({}, ":1", t / "missing");
  EXPECT_EQ(e.message().rfind("create standalone address file: open " + (t / "missing/standalone.txt"), 0), 0u)
      << e.message();
}

TEST(Standalone, ClientAddressFromVariable) {
  // No standalone files lie next to the test binary, so the variable decides.
  const char* var = "GF_PLUGIN_GRPC_ADDRESS_QUARNIX_UNIT_TEST";
  ::unsetenv(var);
  Result<StandaloneClientSettings> none = FindStandaloneClientSettings("quarnix-unit-test");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "address is empty");

  ::setenv(var, "", 1);
  // A variable that is set but empty still counts as set, and its empty value is then refused.
  none = FindStandaloneClientSettings("quarnix-unit-test");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "address is empty");

  ::setenv(var, ":5005", 1);
  Result<StandaloneClientSettings> got = FindStandaloneClientSettings("quarnix-unit-test");
  ::unsetenv(var);
  // The variable is cleared before this check because a failed ASSERT leaves the test at once and
  // would otherwise leave it set for later tests.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->address, ":5005");
  EXPECT_EQ(got->pid, 0);
}

TEST(Standalone, ClientSettingsFromFiles) {
  // The test's own process is sure to be running, so its ID passes the kill probe.
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> address_file;  // standalone.txt; none: no file
    std::optional<std::string> pid_file;      // pid.txt; none: no file
    std::optional<std::string> variable;      // the address variable's value
    std::string want;                         // "<address> <pid>", or "error: <message>"
  };
  // "-" before the running ID shows that the sign alone causes the refusal. 99999999999 parses as
  // a 64-bit number but is above INT32_MAX (2147483647), so it is refused without a probe. The
  // blank pid file reads like a missing one and gives 0.
  const Case cases[] = {
      {" 127.0.0.1:5005\n", std::nullopt, std::nullopt, "127.0.0.1:5005 0"},
      {":5005", " " + self + "\n", std::nullopt, ":5005 " + self},
      {":5005", " \n", std::nullopt, ":5005 0"},
      {":5005", "x1", std::nullopt, "error: could not parse pid: strconv.Atoi: parsing \"x1\": invalid syntax"},
      {":5005", "0", std::nullopt, "error: standalone server is not running"},
      {":5005", "-" + self, std::nullopt, "error: standalone server is not running"},
      {":5005", "99999999999", std::nullopt, "error: standalone server is not running"},
      {" \n", self, std::nullopt, "error: address is empty"},
      {std::nullopt, std::nullopt, std::nullopt, "error: address is empty"},
      // The variable wins over the file, even when empty.
      {":5005", std::nullopt, ":6006", ":6006 0"},
      {":5005", std::nullopt, "", "error: address is empty"},
  };
  for (const Case& c : cases) {
    TempDir t;
    if (c.address_file) t.Write("standalone.txt", *c.address_file);
    if (c.pid_file) t.Write("pid.txt", *c.pid_file);
    Result<StandaloneClientSettings> got = ReadStandaloneClientSettings(t.path().string(), c.variable);
    // Success and failure are folded into one string, so a single comparison covers the address,
    // the ID and the message.
    const std::string text =
        got.ok() ? got->address + " " + std::to_string(got->pid) : "error: " + got.error().message();
    EXPECT_EQ(text, c.want);
  }
}

TEST(Standalone, ServerSettingsFindAFreePort) {
  const char* var = "GF_PLUGIN_GRPC_ADDRESS_QUARNIX_UNIT_TEST";
  ::unsetenv(var);
  Result<StandaloneServerSettings> got = FindStandaloneServerSettings("quarnix-unit-test");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_GT(got->address.size(), 1u);
  EXPECT_EQ(got->address[0], ':');
  // The address has the form ":<port>", so the number starts after the first character; port 0
  // would mean that no port had been picked yet.
  EXPECT_GT(std::stoi(got->address.substr(1)), 0);
  EXPECT_FALSE(got->directory.empty());

  ::setenv(var, "", 1);
  got = FindStandaloneServerSettings("quarnix-unit-test");
  ::unsetenv(var);
  ASSERT_TRUE(got.ok());
  // An empty variable is handed back as it is, and no free port is put in its place.
  EXPECT_EQ(got->address, "");
}

}  // namespace
}  // namespace quarnix
