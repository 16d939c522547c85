// Profiling of the real executable, switched on through its environment:
// the endpoint on its port, a CPU profile read by Go's pprof tool, calls
// served while a 30-second profile is recorded, the mutex profile under
// load, and a port that is taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "backend.grpc.pb.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testing/eventually.h"
#include "diagnostics/profiling/testing/http_get.h"
#include "diagnostics/profiling/testing/pprof_reader.h"
#include "diagnostics/testing/log_capture.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "pkg/plugin/client/testing/stand_in_server.h"
#include "tests/e2e/host_requests.h"
#include "tests/e2e/plugin_process.h"
#include "tests/e2e/stderr_records.h"

namespace quarnix::e2e {
namespace {

using profiling::testing::HttpAnswer;
using profiling::testing::HttpGet;
using quarnix::testing::Eventually;
using ::testing::HasSubstr;

Reply Answer(const RecordedRequest&) {
  return Reply::Http(200,
                     R"({"status":0,"object":{"metadata":[{"type":"str","name":"host","index":0},)"
                     R"({"type":"int8","name":"hits","index":1}],"d":[["web-1",3],["web-2",5]]},"requestId":"r1"})",
                     "Content-Type: application/json\r\n");
}

// Whether process `pid` runs a thread named `name`.
bool HasThreadNamed(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(StrCat("/proc/", pid, "/task"), error)) {
    if (ReadText(task.path().string() + "/comm") == name + "\n") return true;
  }
  return false;
}

// A started plugin with profiling on `port` and `env` added.
class ProfiledPlugin {
 public:
  ProfiledPlugin(int port, std::vector<std::string> env = {}) : port(port) {
    env.push_back("TMPDIR=" + dir.path());
    env.push_back("GF_PLUGIN_PROFILING_ENABLED=true");
    env.push_back(StrCat("GF_PLUGIN_PROFILING_PORT=", port));
    process = std::make_unique<PluginProcess>(PluginBinary(), std::vector<std::string>{}, HostEnv(env));
    const std::vector<std::string> fields = SplitFields(process->HandshakeLine().value_or(""));
    if (fields.size() >= 4) socket = fields[3];
    channel = UnixChannel(socket);
  }

  Result<HttpAnswer> Get(std::string_view target, std::chrono::milliseconds limit = 20s) const {
    return HttpGet(port, target, limit);
  }

  bool Listening() const {
    Result<HttpAnswer> index = Get("/debug/pprof/");
    return index.ok() && index->status == 200;
  }

  // A query call with one query; the frame's row count, or the failure.
  Result<int> Query(const std::string& endpoint) {
    const pluginv2::QueryDataRequest req = QueryFor(ContextFor(endpoint + "/"), 1, "from t select a");
    pluginv2::QueryDataResponse resp;
    grpc::Status status = pluginv2::Data::NewStub(channel)->QueryData(Deadline().get(), req, &resp);
    if (!status.ok()) return Error::New(status.error_message());
    const pluginv2::DataResponse& answer = resp.responses().at("A");
    if (!answer.error().empty()) return Error::New(answer.error());
    return answer.frames_size();
  }

  int Stop() {
    plugin::Empty empty;
    plugin::GRPCController::NewStub(UnixChannel(socket))->Shutdown(Deadline().get(), empty, &empty);
    return process->ExitCode(25s);
  }

  int port;
  TempDir dir;
  std::unique_ptr<PluginProcess> process;
  std::string socket;
  std::shared_ptr<grpc::Channel> channel;
};

// `threads` callers that query `plugin` one call after another until Stop.
class QueryLoad {
 public:
  QueryLoad(ProfiledPlugin& plugin, const std::string& endpoint, int threads) {
    for (int t = 0; t < threads; ++t) {
      callers_.emplace_back([this, &plugin, endpoint] {
        while (!stop_) failures_ += plugin.Query(endpoint).ok() ? 0 : 1;
      });
    }
  }
  ~QueryLoad() { Stop(); }

  // Ends the calls; how many failed.
  int Stop() {
    stop_ = true;
    callers_.clear();
    return failures_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::vector<std::jthread> callers_;
};

TEST(Profiling, CallsServedWhileA30SecondProfileIsRecordedAreUnaffected) {
  StandInServer search(Answer);
  ProfiledPlugin p(FreePort());
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  const std::optional<LogRecord> enabled = FindStderrRecord(*p.process, "Profiling enabled");
  ASSERT_TRUE(enabled.has_value()) << p.process->Stderr();
  EXPECT_EQ(enabled->String("port"), std::to_string(p.port));
  EXPECT_EQ(enabled->Int("blockProfileRate"), 0);
  EXPECT_EQ(enabled->Int("mutexProfileRate"), 0);
  ASSERT_TRUE(Eventually([&] { return p.Listening(); }));

  // The default length, 30 seconds; the process ends before it does.
  std::jthread profile([&] { (void)p.Get("/debug/pprof/profile", 60s); });
  // Recording: the recording's own thread runs.
  ASSERT_TRUE(Eventually([&] { return HasThreadNamed(p.process->pid(), "cpu-profile"); }));
  for (int i = 0; i < 20; ++i) {
    Result<int> frames = p.Query(search.Url());
    ASSERT_TRUE(frames.ok()) << frames.error().message() << p.process->Stderr();
    EXPECT_EQ(*frames, 1);
  }
  // Still recording: a second profile is refused.
  Result<HttpAnswer> second = p.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(second->body, "Could not enable CPU profiling: cpu profiling already in use\n");
  EXPECT_EQ(p.Stop(), 0) << p.process->Stderr();
}

// The execution trace of the plugin while it serves queries: the call, the
// query, its search with the transfer's phases (from libcurl's timings), the
// conversion and the encoding, each on the thread that ran it.
TEST(Profiling, TheExecutionTraceShowsEachSearchWithItsPhases) {
  StandInServer search(Answer);
  ProfiledPlugin p(FreePort());
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  ASSERT_TRUE(Eventually([&] { return p.Listening(); }));

  std::atomic<bool> done{false};
  Result<HttpAnswer> trace = Error::New("no answer");
  std::jthread recorder([&] {
    trace = p.Get("/debug/pprof/trace?seconds=2", 30s);
    done = true;
  });
  // Queries until the recording has ended (each is answered at once).
  for (int i = 0; i < 2000 && !done; ++i) {
    Result<int> frames = p.Query(search.Url());
    ASSERT_TRUE(frames.ok()) << frames.error().message();
  }
  recorder.join();
  ASSERT_TRUE(trace.ok()) << trace.error().message();
  ASSERT_EQ(trace->status, 200) << trace->body;
  Result<JsonValue> json = ParseJson(trace->body);
  ASSERT_TRUE(json.ok()) << json.error().message();
  std::set<std::string> names;
  for (const JsonValue& event : *json->AsObject()->at("traceEvents").AsArray()) {
    names.insert(*event.AsObject()->at("name").AsString());
  }
  for (const char* name :
       {"call queryData", "query", "search", "search wait", "search receive", "conversion", "encoding"}) {
    EXPECT_TRUE(names.contains(name)) << name << " missing; the trace has: " << ::testing::PrintToString(names);
  }
  EXPECT_EQ(p.Stop(), 0) << p.process->Stderr();
}

TEST(Profiling, TheCpuProfileOfThePluginNamesItsFunctions) {
  StandInServer search(Answer);
  ProfiledPlugin p(FreePort());
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  ASSERT_TRUE(Eventually([&] { return p.Listening(); }));
  QueryLoad load(p, search.Url(), 2);
  Result<HttpAnswer> result = p.Get("/debug/pprof/profile?seconds=2");
  EXPECT_EQ(load.Stop(), 0);
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(result->status, 200) << result->body;
  Result<std::string> raw = profiling::testing::ReadWithPprof({"-raw"}, result->body);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_THAT(*raw, HasSubstr("quarnix::"));
  EXPECT_EQ(p.Stop(), 0);
}

// Every lock of the plugin is base/mutex.h's, which feeds the mutex profile:
// under concurrent calls, the profile names functions of ours that waited
// for one.
TEST(Profiling, TheMutexProfileOfALoadedPluginNamesOurLockers) {
  StandInServer search(Answer);
  ProfiledPlugin p(FreePort(), {"GF_PLUGIN_PROFILING_MUTEX_RATE=1"});
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  const std::optional<LogRecord> enabled = FindStderrRecord(*p.process, "Profiling enabled");
  ASSERT_TRUE(enabled.has_value()) << p.process->Stderr();
  EXPECT_EQ(enabled->Int("mutexProfileRate"), 1);
  ASSERT_TRUE(Eventually([&] { return p.Listening(); }));

  QueryLoad load(p, search.Url(), 8);
  // Contention comes when it comes: the profile is read until it has some.
  std::string raw;
  const bool named = Eventually(
      [&] {
        Result<HttpAnswer> mutex = p.Get("/debug/pprof/mutex");
        if (!mutex.ok() || mutex->status != 200) return false;
        Result<std::string> read = profiling::testing::ReadWithPprof({"-raw"}, mutex->body);
        raw = read.ok() ? *read : read.error().message();
        return raw.find("quarnix::") != std::string::npos;
      },
      60s, 200ms);
  EXPECT_EQ(load.Stop(), 0);
  EXPECT_TRUE(named) << raw;
  EXPECT_EQ(p.Stop(), 0) << p.process->Stderr();
}

TEST(Profiling, APortThatIsTakenIsReportedAndServingGoesOn) {
  profiling::testing::TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  const int port = taken.port();

  StandInServer search(Answer);
  ProfiledPlugin p(port);
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  ASSERT_TRUE(p.process->WaitForStderr("Error Running profiler")) << p.process->Stderr();
  const std::optional<LogRecord> record = FindStderrRecord(*p.process, "Error Running profiler");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->level(), "error");
  EXPECT_EQ(record->String("error"), StrCat("listen tcp :", port, ": bind: address already in use"));
  Result<int> frames = p.Query(search.Url());
  EXPECT_TRUE(frames.ok()) << frames.error().message();
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace quarnix::e2e
