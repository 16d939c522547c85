// The command line and the standalone modes of the plugin executable.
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
#include "base/file.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "tests/e2e/plugin_process.h"

namespace quarnix::e2e {
namespace {

// Unset, the server picks a port itself; set to an address, it uses that one; set but empty, it
// refuses to start.
constexpr char kAddressVar[] = "GF_PLUGIN_GRPC_ADDRESS_QUARNIX_DATASOURCE";

// Compared with the whole of standard error, so each tab and space counts. The program name is the
// path the process was started with.
std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n  -buildinfo\n    \tprint build info and exit\n  -standalone\n    \tshould this run standalone\n"
         "  -version\n    \tprint version and exit\n";
}

TEST(CommandLine, InformationAndErrors) {
  const std::string bin = PluginBinary();
  const std::string build_info = R"({"time":1737644478657,"pluginID":"quarnix-datasource","version":"1.0.0-beta.4"})";
  struct Case {
    std::vector<std::string> args;
    // The status expected, or -2, which is no real exit status but marks the case that ends in the
    // refusal.
    int exit_code;
    std::string out, err;
  };
  // The rows also fix precedence: -version wins over an earlier -buildinfo, and --help ends
  // parsing before the unknown -x is reported.
  const Case cases[] = {
      {{"-version"}, 0, "1.0.0-beta.4\n", ""},
      {{"--buildinfo"}, 0, build_info + "\n", ""},
      {{"-buildinfo", "-version"}, 0, "1.0.0-beta.4\n", ""},
      {{"-buildinfo=false", "-version=0"}, -2, "", ""},  // goes on to the refusal
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + Usage(bin)},
      {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version: parse error\n" + Usage(bin)},
      {{"---version"}, 2, "", "bad flag syntax: ---version\n" + Usage(bin)},
      {{"-h"}, 0, "", Usage(bin)},
      {{"--help", "-x"}, 0, "", Usage(bin)},
  };
  for (const Case& c : cases) {
    PluginProcess process(bin, c.args, {});
    // Taken before the output is read, so that the texts compared below are those of a process
    // that has ended.
    const int code = process.ExitCode();
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The refusal is matched only in part, so this row's empty out and err are not compared.
    if (c.exit_code == -2) {
      EXPECT_EQ(code, 1);
      EXPECT_NE(process.Stderr().find("This binary is a plugin."), std::string::npos);
      continue;
    }
    EXPECT_EQ(code, c.exit_code);
    EXPECT_EQ(process.Stdout(), c.out);
    EXPECT_EQ(process.Stderr(), c.err);
  }
}

// A copy of the executable under a name of its own, in a directory of its
// own, so that pgrep finds no process of any other test.
class PluginCopy {
 public:
  // The process ID keeps names apart between test processes and the counter within one, as in
  // gpx_e2e_4242_0 and then gpx_e2e_4242_1. Copying the file keeps its permissions, so the copy
  // can be executed.
  explicit PluginCopy(bool with_plugin_json = true) {
    static std::atomic<int> counter{0};
    name_ = "gpx_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    std::filesystem::copy_file(PluginBinary(), path());
    if (with_plugin_json)
      std::ofstream(dir_ / "plugin.json") << R"({"id":"quarnix-datasource","executable":")" << name_ << "\"}";
  }
  std::string path() const { return dir_ / name_; }
  const std::string& name() const { return name_; }
  std::string file(const std::string& n) const { return dir_ / n; }
  const TempDir& dir() const { return dir_; }

 private:
  // Declared before name_, so the directory exists by the time the constructor's body copies the
  // executable into it.
  TempDir dir_;
  std::string name_;
};

// The mask drops the file type: a regular file's 0100600 becomes 0600. A file that cannot be read
// by stat gives 0, which fails a comparison with 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The ID of a process that has ended and been reaped.
pid_t EndedPid() {
  Subprocess::Options options;
  options.argv = {"/bin/true"};
  options.stdout_to = Subprocess::Output::kInherit;
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(options);
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded by hand
  // and 0 returned.
  if (!child.ok()) {
    ADD_FAILURE() << child.error().message();
    return 0;
  }
  EXPECT_TRUE((*child)->Wait(20s).has_value());
  return (*child)->pid();
}

// Follows one standalone server through its life: it writes its address and process ID beside the
// executable, a second process started from the same copy reads them and points the host there,
// and stopping the server ends that process too. The copy is declared first so that it outlives
// both processes.
TEST(Standalone, ServerAndClient) {
  PluginCopy copy;
  // No address variable: the server finds a free port itself.
  PluginProcess server(copy.path(), {"-standalone"}, {});
  // The files are read only after this record, since before it they might not be there yet.
  ASSERT_TRUE(server.WaitForStderr("\"@message\":\"Standalone plugin server\"")) << server.Stderr();
  EXPECT_NE(server.Stderr().find(R"("capabilities":["diagnostics","resources","data","stream","conversion"])"),
            std::string::npos);
  EXPECT_NE(server.Stderr().find("\"@message\":\"Creating standalone address and pid files\""), std::string::npos);
  const std::string address = ReadText(copy.file("standalone.txt"));
  ASSERT_TRUE(std::regex_match(address, std::regex(":[0-9]+"))) << address;
  EXPECT_EQ(ReadText(copy.file("pid.txt")), std::to_string(server.pid()));
  EXPECT_EQ(ModeOf(copy.file("standalone.txt")), 0600u);
  EXPECT_EQ(ModeOf(copy.file("pid.txt")), 0600u);

  // Only the data-source services, over TCP without TLS.
  auto channel = grpc::CreateChannel("127.0.0.1" + address, grpc::InsecureChannelCredentials());
  {
    auto ctx = Deadline();
    // A call made before the server accepts connections then waits instead of failing at once; the
    // deadline still bounds it.
    ctx->set_wait_for_ready(true);
    pluginv2::CollectMetricsRequest req;
    pluginv2::CollectMetricsResponse resp;
    const grpc::Status status = pluginv2::Diagnostics::NewStub(channel)->CollectMetrics(ctx.get(), req, &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  {
    grpc::health::v1::HealthCheckRequest req;
    grpc::health::v1::HealthCheckResponse resp;
    const grpc::Status status = grpc::health::v1::Health::NewStub(channel)->Check(Deadline().get(), req, &resp);
    // UNIMPLEMENTED comes from a server that was reached but lacks the service, so a failed
    // connection would not pass here.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }

  // The host starts the plugin again: it finds the server and sends the host there.
  PluginProcess client(copy.path(), {}, HostEnv());
  // The handshake carries the server's address exactly as standalone.txt holds it, without a host.
  EXPECT_EQ(client.HandshakeLine().value_or(""), "1|2|tcp|" + address + "|grpc");
  EXPECT_TRUE(client.WaitForStderr(R"("@message":"Running dummy plugin locator")"));
  EXPECT_NE(client.Stderr().find(R"("addr":")" + address + R"(","pid":")" + std::to_string(server.pid()) + "\""),
            std::string::npos)
      << client.Stderr();
  // With two lines present the search for the first newline must succeed, and what follows it is
  // the line after the handshake.
  ASSERT_TRUE(client.WaitForStdoutLines(2, 20s)) << client.Stdout();
  const std::string second = client.Stdout().substr(client.Stdout().find('\n') + 1);
  EXPECT_TRUE(
      std::regex_match(second, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] using address: )" + address + "\n")))
      << second;

  // Stopping the server removes its files and ends the other plugin process.
  server.Signal(SIGTERM);
  // Waiting for the exit first means that the clean-up is over when the files and the log are
  // checked.
  EXPECT_EQ(server.ExitCode(), 0) << server.Stderr();
  EXPECT_FALSE(std::filesystem::exists(copy.file("standalone.txt")));
  EXPECT_FALSE(std::filesystem::exists(copy.file("pid.txt")));
  const std::string err = server.Stderr();
  EXPECT_NE(err.find("\"@message\":\"Plugin server exited\""), std::string::npos);
  EXPECT_NE(err.find("\"@message\":\"Cleaning up standalone address and pid files\""), std::string::npos);
  EXPECT_NE(err.find(" Killing process: " + std::to_string(client.pid()) + "\n"), std::string::npos) << err;
  // This is the raw wait status, needed to tell death by a signal from an ordinary exit.
  const std::optional<int> client_status = client.WaitExit();
  ASSERT_TRUE(client_status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*client_status) && WTERMSIG(*client_status) == SIGKILL);
}

// Takes an address file through three states of pid.txt: missing, naming an ended process, and
// unreadable as a number. Only the first sends the host to the stored address.
TEST(Standalone, ClientWithStaleFiles) {
  PluginCopy copy;
  // The spaces and the newline are there to be trimmed: the handshake below must show plain
  // ":5005".
  ASSERT_TRUE(WriteFile(copy.file("standalone.txt"), "  :5005\n").ok());
  {
    // No pid.txt: nothing to probe.
    PluginProcess client(copy.path(), {}, HostEnv());
    EXPECT_EQ(client.HandshakeLine().value_or(""), "1|2|tcp|:5005|grpc");
  }
  // The address file is still in place, so it is the ended process that makes the plugin serve on
  // a socket of its own.
  ASSERT_TRUE(WriteFile(copy.file("pid.txt"), std::to_string(EndedPid())).ok());
  TempDir sockets;
  PluginProcess plugin(copy.path(), {}, HostEnv({"TMPDIR=" + sockets.path()}));
  const std::string line = plugin.HandshakeLine().value_or("");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the socket's name is left open.
  EXPECT_EQ(line.rfind("1|2|unix|" + sockets.path() + "/plugin", 0), 0u) << line << plugin.Stderr();
  ASSERT_TRUE(plugin.WaitForStderr("standalone server is not running"));
  EXPECT_TRUE(std::regex_search(
      plugin.Stderr(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error: standalone server is not running\n)")))
      << plugin.Stderr();

  // Starts with digits on purpose: a parser that stopped at the first other character would accept
  // 12.
  ASSERT_TRUE(WriteFile(copy.file("pid.txt"), "12ab").ok());
  PluginProcess again(copy.path(), {}, HostEnv({"TMPDIR=" + sockets.path()}));
  // A bad process ID is reported but not fatal, as the handshake still comes.
  EXPECT_TRUE(again.HandshakeLine().has_value());
  EXPECT_TRUE(again.WaitForStderr(R"(Error: could not parse pid: strconv.Atoi: parsing "12ab": invalid syntax)"))
      << again.Stderr();
}

// Two starts that must fail with status 1 and, between them, one that lacks plugin.json and must
// still serve.
TEST(Standalone, ServerFailures) {
  {
    PluginCopy copy;
    // The trailing "=" sets the variable to an empty string, which is not the same as leaving it
    // out as ServerAndClient does.
    PluginProcess server(copy.path(), {"-standalone"}, {std::string(kAddressVar) + "="});
    EXPECT_EQ(server.ExitCode(), 1);
    EXPECT_NE(server.Stderr().find(R"("@level":"error","@message":"standalone address must be specified")"),
              std::string::npos)
        << server.Stderr();
    EXPECT_FALSE(std::filesystem::exists(copy.file("standalone.txt")));
  }
  {
    // Without plugin.json the other processes cannot be found; serving goes on.
    PluginCopy copy(false);
    const std::string address = "127.0.0.1:" + std::to_string(FreePort());
    PluginProcess server(copy.path(), {"-standalone"}, {std::string(kAddressVar) + "=" + address});
    EXPECT_TRUE(server.WaitForStdout("missing executable in plugin.json (standalone)")) << server.Stdout();
    ASSERT_TRUE(server.WaitForStderr("\"@message\":\"Standalone plugin server\""));
    // An address given by the variable is stored unchanged, host included, unlike the ":port" form
    // of a port the server found itself.
    EXPECT_EQ(ReadText(copy.file("standalone.txt")), address);
    // SIGINT must give the same orderly end as SIGTERM does in ServerAndClient: status 0 and no
    // address file left.
    server.Signal(SIGINT);
    EXPECT_EQ(server.ExitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(copy.file("standalone.txt")));
  }
  {
    // An address nobody can listen on: the clean-up runs, then exit status 1.
    PluginCopy copy;
    PluginProcess server(copy.path(), {"-standalone"}, {std::string(kAddressVar) + "=256.0.0.1:1"});
    EXPECT_EQ(server.ExitCode(), 1);
    EXPECT_NE(server.Stderr().find("\"@message\":\"Cleaning up standalone address and pid files\""), std::string::npos)
        << server.Stderr();
    EXPECT_FALSE(std::filesystem::exists(copy.file("pid.txt")));
  }
}

}  // namespace
}  // namespace quarnix::e2e
