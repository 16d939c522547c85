// The packaged executables in a root that holds nothing but a static shell
// and the unpacked plugin folder: no C library, no /etc, /proc or /dev, as a
// host's container image may look to the plugin. Each platform the package
// holds is started there through chroot exactly as the host starts the
// plugin, and serves: the handshake, a health check and a query against a
// stand-in search service on 127.0.0.1, over HTTP and HTTPS.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend.grpc.pb.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "pkg/plugin/client/testing/stand_in_server.h"
#include "pkg/plugin/client/testing/test_certificates.h"
#include "tests/e2e/host_requests.h"
#include "tests/package/package_support.h"

namespace quarnix::e2e {
namespace {

// The search service: kAnswer to every search with the right token.
Reply Answer(const RecordedRequest& request) {
  if (request.method != "POST" || request.target != "/query") return Reply::Http(404, "not found");
  if (request.Header("Authorization") != std::string("Bearer ") + kToken) return Reply::Http(401, "unauthorized");
  return Reply::Http(200, kAnswer, "Content-Type: application/json\r\n");
}

// The outcome of a health check: "OK", or why not.
std::string HealthOf(const std::shared_ptr<grpc::Channel>& channel, const std::string& endpoint, int64_t id = 1) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = ContextFor(endpoint, 20, id);
  pluginv2::CheckHealthResponse resp;
  const grpc::Status status = pluginv2::Diagnostics::NewStub(channel)->CheckHealth(Deadline(60s).get(), req, &resp);
  if (!status.ok()) return "the call failed: " + status.error_message();
  if (resp.status() != pluginv2::CheckHealthResponse::OK) return "not healthy: " + resp.message();
  return "OK";
}

class RootTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for chroot (CI runs as root)";
    const std::vector<std::string> platforms = PackagedPlatforms();
    if (std::find(platforms.begin(), platforms.end(), GetParam()) == platforms.end()) {
      GTEST_SKIP() << "the package holds no " << GetParam() << " executable (make test-package makes one that does)";
    }
    if (const std::string why = WhyNotRunnable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    root_ = std::make_unique<PluginRoot>();
    ASSERT_EQ(root_->error(), "");
  }

  // Starts the plugin in the root and connects to its socket; the process
  // and the channel are left in the members.
  void Start() {
    plugin_ = root_->StartPlugin(GetParam());
    const std::string line = plugin_->HandshakeLine(60s).value_or("");
    const std::vector<std::string> fields = SplitFields(line);
    ASSERT_EQ(fields.size(), 6u) << line << plugin_->Stderr();
    EXPECT_EQ(fields[0], "1");
    EXPECT_EQ(fields[1], "2");
    EXPECT_EQ(fields[2], "unix");
    EXPECT_EQ(fields[3].rfind("/sock/plugin", 0), 0u) << line;
    EXPECT_EQ(fields[4], "grpc");
    socket_ = root_->SocketOutside(line);
    ASSERT_TRUE(IsSocket(socket_)) << socket_;
    channel_ = UnixChannel(socket_);
  }

  // Asks the plugin to shut down; it ends with exit status 0.
  void Stop() {
    plugin::Empty empty;
    plugin::GRPCController::NewStub(channel_)->Shutdown(Deadline().get(), empty, &empty);
    EXPECT_EQ(plugin_->ExitCode(60s), 0) << plugin_->Stderr();
  }

  std::unique_ptr<PluginRoot> root_;  // made once the test is known to run
  std::unique_ptr<PluginProcess> plugin_;
  std::string socket_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_P(RootTest, AnswersItsVersion) {
  const Ran version = RunToEnd({"/usr/sbin/chroot", root_->path(), PluginRoot::Executable(GetParam()), "-version"}, {});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, std::string(kVersion) + "\n");
  EXPECT_EQ(version.err, "");
}

TEST_P(RootTest, ServesTheHostAndSearchesTheService) {
  StandInServer search(&Answer);
  Start();
  if (HasFatalFailure()) return;

  // The launcher became the plugin: the process keeps the host's PID and is
  // named after the file the host started.
  std::string name = ReadText("/proc/" + std::to_string(plugin_->pid()) + "/comm");
  EXPECT_EQ(name, ExecutableName(GetParam()).substr(0, 15) + "\n");
  // Without /proc in the root, the plugin still knows where it was started
  // from: the only plain line is the standalone client mode's usual one.
  EXPECT_TRUE(plugin_->WaitForStderr("\"@message\":\"plugin address\"", 60s));
  const std::vector<std::string> lines = plugin_->StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(" Error: address is empty"), std::string::npos) << lines[0];
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Error:") != l.npos; }),
            1)
      << plugin_->Stderr();

  EXPECT_EQ(HealthOf(channel_, search.Url() + "/"), "OK") << plugin_->Stderr();

  pluginv2::QueryDataResponse resp;
  const grpc::Status status =
      pluginv2::Data::NewStub(channel_)->QueryData(Deadline(60s).get(), QueryFor(search.Url() + "/"), &resp);
  ASSERT_TRUE(status.ok()) << status.error_message() << plugin_->Stderr();
  ExpectAnswerFrame(resp);

  Stop();
  const std::vector<std::string> last = plugin_->StderrLines();
  ASSERT_FALSE(last.empty());
  EXPECT_NE(last.back().find("\"@message\":\"Plugin server exited\""), std::string::npos) << last.back();
}

TEST_P(RootTest, EndsOnTheHostsSignal) {
  Start();
  if (HasFatalFailure()) return;
  plugin_->Signal(SIGKILL);  // how the host ends a plugin that does not stop
  const std::optional<int> status = plugin_->WaitExit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

// The roots of the system's trust store are found where each family of
// distributions keeps its bundle, by the plugin itself: the C library's
// and the TLS library's compiled-in paths are those of the build machine.
TEST_P(RootTest, TrustsTheSystemsCertificateBundleOfEachLayout) {
  const TlsIdentity identity = TlsIdentity::Make({"localhost"}, {"127.0.0.1"});
  StandInServer search(&Answer, &identity);
  struct Layout {
    std::string name;
    std::string bundle;  // where the authority's certificate goes; empty: nowhere
    bool trusted;        // else the search fails the verification
  };
  const Layout layouts[] = {
      {"Debian and Ubuntu, Alpine", "/etc/ssl/certs/ca-certificates.crt", true},
      {"RHEL, Fedora", "/etc/pki/tls/certs/ca-bundle.crt", true},
      {"RHEL's extracted bundle", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", true},
      {"Alpine's own", "/etc/ssl/cert.pem", true},
      {"openSUSE", "/etc/ssl/ca-bundle.pem", true},
      {"a certificate alone in the directory", "/etc/ssl/certs/quarn-ca.pem", true},
      {"no bundle", "", false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    root_->ClearEtc();
    if (!layout.bundle.empty()) root_->Write(layout.bundle, identity.ca_pem);
    Start();
    if (HasFatalFailure()) return;
    const std::string health = HealthOf(channel_, search.Url() + "/");
    if (layout.trusted) {
      EXPECT_EQ(health, "OK") << plugin_->Stderr();
    } else {
      EXPECT_NE(health.find("SSL certificate problem"), std::string::npos) << health;
    }
    Stop();
  }
}

// Addresses need no resolver. Names: without /etc/nsswitch.conf the C
// library asks DNS first and then /etc/hosts; without /etc/resolv.conf DNS
// asks 127.0.0.1, where nothing answers here, so the name comes from
// /etc/hosts. "localhost" is resolved by the HTTP library itself.
TEST_P(RootTest, ResolvesNamesWithTheFilesTheRootHas) {
  StandInServer search(&Answer);
  const std::string port = std::to_string(search.port());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, bool>> hosts;  // host name or address; found, or not resolved
  };
  const Case cases[] = {
      {"no /etc", {}, {{"127.0.0.1", true}, {"localhost", true}, {"quarn.test", false}}},
      {"/etc/hosts only", {{"/etc/hosts", "127.0.0.1 quarn.test\n"}}, {{"quarn.test", true}, {"other.test", false}}},
      {"/etc/hosts and nsswitch.conf",
       {{"/etc/hosts", "127.0.0.1 quarn.test\n"}, {"/etc/nsswitch.conf", "hosts: files dns\n"}},
       {{"quarn.test", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_->ClearEtc();
    for (const auto& [file, content] : c.files) root_->Write(file, content);
    Start();
    if (HasFatalFailure()) return;
    int64_t id = 1;
    for (const auto& [host, found] : c.hosts) {
      const std::string health = HealthOf(channel_, "http://" + host + ":" + port + "/", id++);
      if (found) {
        EXPECT_EQ(health, "OK") << host << plugin_->Stderr();
      } else {
        EXPECT_NE(health.find("Could not resolve host: " + host), std::string::npos) << health;
      }
    }
    Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Platforms, RootTest, testing::Values("linux_amd64", "linux_arm64"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace quarnix::e2e
