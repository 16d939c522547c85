/*
 * Tests starting a plugin process, from reading its handshake line and building its environment up
 * to whole launches. The first tests call the parsing functions on fixed input. The launch tests
 * run shell scripts, written to the temporary folder, as real child processes, or name a path that
 * does not exist. Every launch here is meant to fail, and errors are compared by their full text,
 * so the wording of a message is part of what is tested.
 */
#include "tools/host_driver/plugin_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/mutex.h"

namespace quarnix::driver {
namespace {

TEST(HandshakeLineTest, ReadsTheFieldsTheHostNeeds) {
  // The closing bar makes a sixth, empty field, which has to read as no certificate rather than as
  // an error.
  Result<Handshake> h = ParseHandshakeLine("1|2|unix|/tmp/plugin3914521770|grpc|");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->network, "unix");
  EXPECT_EQ(h->address, "/tmp/plugin3914521770");
  EXPECT_EQ(h->server_cert, "");
  EXPECT_FALSE(h->multiplex);

  // Five fields are the fewest accepted. The address has no host part and must come back
  // unchanged.
  h = ParseHandshakeLine("1|2|tcp|:7000|grpc");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->network, "tcp");
  EXPECT_EQ(h->address, ":7000");

  // The carriage return at the end must not become part of the seventh field, or "true" would not
  // be recognised.
  h = ParseHandshakeLine("1|2|unix|/tmp/p|grpc|MIIB|true\r");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->server_cert, "MIIB");
  EXPECT_TRUE(h->multiplex);
}

TEST(HandshakeLineTest, RefusesOtherLines) {
  struct Case {
    std::string_view line;
    std::string_view why;
  };
  // The first line has no bar and so counts as one field. The others have enough fields and spoil
  // just one of them, so the expected reason belongs to that field alone.
  const Case cases[] = {
      {"Error: address is empty", "want at least 5 fields separated by |"},
      {"2|2|unix|/tmp/p|grpc|", "core protocol version is not 1"},
      {"1|1|unix|/tmp/p|netrpc|", "application protocol version is not 2, the only one this driver speaks"},
      {"1|2|udp|/tmp/p|grpc|", "network is neither unix nor tcp"},
      {"1|2|unix||grpc|", "empty address"},
      {"1|2|unix|/tmp/p|http|", "protocol is not grpc"},
  };
  for (const Case& c : cases) {
    Result<Handshake> h = ParseHandshakeLine(c.line);
    ASSERT_FALSE(h.ok()) << c.line;
    EXPECT_EQ(h.error().message(), "unexpected handshake line \"" + std::string(c.line) + "\": " + std::string(c.why));
  }
}

TEST(PluginEnvironmentTest, PassesOnlyTheHostsVariables) {
  // Laid out like environ, with a null pointer marking the end. HOME, QUARN_TOKEN, GF_X and the
  // empty TMPDIR have to be dropped, while the proxy and certificate variables pass through.
  const char* parent[] = {"PATH=/usr/bin",
                          "HOME=/root",
                          "QUARN_TOKEN=secret",
                          "HTTPS_PROXY=http://proxy:3128",
                          "no_proxy=localhost",
                          "SSL_CERT_FILE=/etc/ca.pem",
                          "TMPDIR=",
                          "GF_X=1",
                          nullptr};
  std::vector<std::string> env =
      PluginEnvironment(const_cast<char* const*>(parent), {"GF_PLUGIN_PROFILING_ENABLED=true", "PATH=/bin"});
  // The comparison depends on order: the entries are sorted by byte value, so upper-case names
  // come before lower-case ones. PATH is the value from the extra list, not the parent's /usr/bin.
  EXPECT_EQ(env, (std::vector<std::string>{"GF_PLUGIN_PROFILING_ENABLED=true", "HTTPS_PROXY=http://proxy:3128",
                                           "PATH=/bin", "PLUGIN_PROTOCOL_VERSIONS=2", "SSL_CERT_FILE=/etc/ca.pem",
                                           "grafana_plugin_type=datasource", "no_proxy=localhost"}));
}

// A stand-in plugin: a shell script with the given body.
std::string Script(const std::string& name, const std::string& body) {
  std::string path = testing::TempDir() + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before it is run. Linux refuses to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
  return path;
}

TEST(PluginProcessTest, LaunchFailuresSayWhatThePluginDid) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // The scripts stop at different stages: exit before any line, a line that is no handshake, no
  // line at all, a valid handshake followed by an exit, and a handshake with a certificate in its
  // sixth field.
  const Case cases[] = {
      {"exits.sh", "echo 'This binary is a plugin.' >&2\nexit 1\n",
       "the plugin ended with exit status 1 before writing its handshake line; its last lines on standard error:\n"
       "  This binary is a plugin."},
      {"chatty.sh", "echo hello\nsleep 30\n",
       "unexpected handshake line \"hello\": want at least 5 fields separated by |"
       " (it wrote nothing on standard error)"},
      {"silent.sh", "exec sleep 30\n",
       "the plugin wrote no handshake line within 1000 ms (timed out waiting for a line on the child's standard "
       "output) (it wrote nothing on standard error)"},
      {"dies.sh", "echo '1|2|unix|/nonexistent/plugin-socket|grpc|'\necho bye >&2\nexit 4\n",
       "the plugin ended with exit status 4 after its handshake line; its last lines on standard error:\n  bye"},
      {"mtls.sh", "echo '1|2|unix|/tmp/x|grpc|MIIBcert'\nsleep 30\n",
       "the plugin asks for mutual TLS (its handshake line carries a certificate), which this driver does not "
       "offer; unset PLUGIN_CLIENT_CERT"},
  };
  for (const Case& c : cases) {
    LaunchOptions options;
    options.executable = Script(c.name, c.body);
    // The message expected from silent.sh contains this figure, so the two have to change
    // together.
    options.start_timeout = std::chrono::milliseconds(1000);
    // The scripts sleep for 30 seconds and the bound below is 20, so a launch that waited for one
    // to finish would be noticed.
    auto started = std::chrono::steady_clock::now();
    Result<std::unique_ptr<PluginProcess>> plugin = PluginProcess::Launch(options);
    ASSERT_FALSE(plugin.ok()) << c.name;
    EXPECT_EQ(plugin.error().message(), c.message);
    // Generous bound: the sleeping scripts are killed, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
  }
}

TEST(PluginProcessTest, CookieReachesThePluginAndNothingElseLeaks) {
  // Put into the test's own environment, from which the child would inherit it if nothing were
  // filtered.
  setenv("QUARN_TOKEN", "must-not-leak", 1);
  LaunchOptions options;
  // The script prints the environment it received on standard error, then exits without a
  // handshake line. Launch therefore fails, and the variables arrive through log_sink.
  options.executable = Script("env.sh", "env | sort >&2\nexit 3\n");
  options.start_timeout = std::chrono::milliseconds(5000);
  std::vector<std::string> lines;
  Mutex mu;
  // The lock allows the sink to be called from another thread, and each line is copied because the
  // view need not outlive the call.
  options.log_sink = [&](std::string_view line) {
    MutexLock lock(mu);
    lines.emplace_back(line);
  };
  Result<std::unique_ptr<PluginProcess>> plugin = PluginProcess::Launch(options);
  ASSERT_FALSE(plugin.ok());
  // Held to the end of the test while the lines are read. Locals are destroyed in reverse order,
  // so it is released before the plugin result goes.
  MutexLock lock(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "grafana_plugin_type=datasource"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PLUGIN_PROTOCOL_VERSIONS=2"), lines.end());
  for (const std::string& line : lines) EXPECT_EQ(line.find("must-not-leak"), std::string::npos) << line;
  unsetenv("QUARN_TOKEN");
}

TEST(PluginProcessTest, MissingExecutableIsAStartError) {
  LaunchOptions options;
  // The expected message ends with the system's text for ENOENT, so the failure has to come from
  // starting the file and not from waiting for a handshake.
  options.executable = "/nonexistent/gpx_quarnix-datasource";
  Result<std::unique_ptr<PluginProcess>> plugin = PluginProcess::Launch(options);
  ASSERT_FALSE(plugin.ok());
  EXPECT_EQ(plugin.error().message(),
            "cannot start the plugin: start /nonexistent/gpx_quarnix-datasource: No such file or directory");
}

}  // namespace
}  // namespace quarnix::driver
