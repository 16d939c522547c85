// The lines of the libraries the plugin links (here libprotobuf's complaint
// about a request string that is not UTF-8) reach the host's log as records
// on the original standard error, never through the stdio relay; so a relay
// that nobody reads blocks none of the server's threads.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "backend.grpc.pb.h"
#include "base/testing/eventually.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/plugin/grpc_stdio.grpc.pb.h"
#include "tests/e2e/plugin_process.h"
#include "tests/e2e/stderr_records.h"

namespace quarnix::e2e {
namespace {

using testing::Eventually;

// More malformed calls than the RPC library has threads: had their lines
// gone to the full relay, each would have blocked one of those threads.
constexpr int kMalformedCalls = 64;

// A plugin started as the host starts it, once its standard streams go to
// the relay.
class RelayedPlugin {
 public:
  RelayedPlugin() : process_(PluginBinary(), {}, HostEnv({"TMPDIR=" + dir_.path()})) {
    const std::vector<std::string> fields = SplitFields(process_.HandshakeLine().value_or(""));
    if (fields.size() >= 4) socket_ = fields[3];
    redirected_ = Eventually([this] { return !process_.IsOriginalStderr(2); });
  }

  bool ready() const { return !socket_.empty() && redirected_; }
  PluginProcess& process() { return process_; }
  std::shared_ptr<grpc::Channel> Channel() { return UnixChannel(socket_); }

  // A write end of the relay's standard error pipe: the plugin's descriptor 2.
  int OpenRelay() {
    return ::open(("/proc/" + std::to_string(process_.pid()) + "/fd/2").c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  }

 private:
  TempDir dir_;
  PluginProcess process_;
  std::string socket_;
  bool redirected_ = false;
};

// CheckHealth with a user name that is not UTF-8, as raw bytes (so that no
// client library checks it); its end, or nullopt when it did not end in time.
std::optional<grpc::Status> CheckHealthWithInvalidUtf8(grpc::GenericStub& stub) {
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->set_orgid(1);
  req.mutable_plugincontext()->mutable_user()->set_name("name-@@@@");
  std::string bytes = req.SerializeAsString();
  bytes.replace(bytes.find("@@@@"), 4, "\xff\xfe\xfd\xfc");
  grpc::Slice slice(bytes.data(), bytes.size());
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::unique_ptr<grpc::ClientContext> ctx = Deadline(20s);
  auto done = std::make_shared<std::promise<grpc::Status>>();
  stub.UnaryCall(ctx.get(), "/pluginv2.Diagnostics/CheckHealth", grpc::StubOptions(), &request, &response,
                 [done](grpc::Status status) { done->set_value(std::move(status)); });
  std::future<grpc::Status> ended = done->get_future();
  // The deadline ends the call in any case; the wait is longer.
  if (ended.wait_for(60s) != std::future_status::ready) return std::nullopt;
  return ended.get();
}

// The record libprotobuf's complaint became, if it came.
std::optional<LogRecord> Utf8Complaint(PluginProcess& process) {
  for (const std::string& line : process.StderrLines()) {
    Result<LogRecord> record = LogRecord::Parse(line);
    if (record.ok() && record->String("@module") == "libprotobuf" &&
        record->message().find("invalid UTF-8") != std::string::npos) {
      return std::move(*record);
    }
  }
  return std::nullopt;
}

TEST(LibraryLines, AreRecordsOnTheOriginalStandardErrorAndNothingOnTheRelay) {
  RelayedPlugin plugin;
  ASSERT_TRUE(plugin.ready()) << plugin.process().Stderr();

  // The host's reader of the relay, until the marker this test writes.
  const std::string marker = "end-of-test-marker\n";
  auto stdio = plugin::GRPCStdio::NewStub(plugin.Channel());
  std::unique_ptr<grpc::ClientContext> stdio_ctx = Deadline(60s);
  google::protobuf::Empty empty;
  std::unique_ptr<grpc::ClientReader<plugin::StdioData>> reader = stdio->StreamStdio(stdio_ctx.get(), empty);
  std::promise<std::string> relayed;
  std::thread reading([&] {
    std::string text;
    plugin::StdioData data;
    while (text.find(marker) == std::string::npos && reader->Read(&data)) text += data.data();
    relayed.set_value(text);
  });
  // However the test ends, the reader does.
  const std::unique_ptr<std::thread, void (*)(std::thread*)> ended(&reading, [](std::thread* t) { t->join(); });
  const std::unique_ptr<grpc::ClientContext, void (*)(grpc::ClientContext*)> cancelled(
      stdio_ctx.get(), [](grpc::ClientContext* ctx) { ctx->TryCancel(); });

  grpc::GenericStub stub(plugin.Channel());
  const std::optional<grpc::Status> status = CheckHealthWithInvalidUtf8(stub);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->ok());
  ASSERT_TRUE(Eventually([&] { return Utf8Complaint(plugin.process()).has_value(); })) << plugin.process().Stderr();
  const std::optional<LogRecord> record = Utf8Complaint(plugin.process());
  EXPECT_EQ(record->level(), "error");
  EXPECT_TRUE(record->String("@caller").has_value());

  // The library wrote before the call ended, so anything it wrote to the
  // relay would come before the marker.
  const int relay = plugin.OpenRelay();
  ASSERT_GE(relay, 0);
  ASSERT_EQ(::write(relay, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
  ::close(relay);
  std::future<std::string> text = relayed.get_future();
  ASSERT_EQ(text.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(text.get(), marker);
}

TEST(LibraryLines, AServerWhoseRelayIsNeverReadKeepsAnswering) {
  RelayedPlugin plugin;
  ASSERT_TRUE(plugin.ready()) << plugin.process().Stderr();

  // Fill the relay's pipe for good: its reader takes one chunk, then waits
  // for a host that never asks; after that nothing drains the pipe.
  const int relay = plugin.OpenRelay();
  ASSERT_GE(relay, 0);
  const std::string first(2048, 'x');
  ASSERT_EQ(::write(relay, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(Eventually([&] {
    int waiting = 0;
    return ::ioctl(relay, FIONREAD, &waiting) == 0 && waiting < static_cast<int>(first.size());
  }));
  while (::write(relay, "x", 1) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN);

  grpc::GenericStub stub(plugin.Channel());
  for (int i = 0; i < kMalformedCalls; ++i) {
    const std::optional<grpc::Status> status = CheckHealthWithInvalidUtf8(stub);
    ASSERT_TRUE(status.has_value()) << i;
    ASSERT_NE(status->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << i;
  }
  auto health = grpc::health::v1::Health::NewStub(plugin.Channel());
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  ASSERT_TRUE(health->Check(Deadline(20s).get(), req, &resp).ok());
  EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_TRUE(Utf8Complaint(plugin.process()).has_value());
  ::close(relay);
}

}  // namespace
}  // namespace quarnix::e2e
