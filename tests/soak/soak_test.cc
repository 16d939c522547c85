// The soak: the real executable under a load of concurrent calls across
// several data sources whose settings change while it runs, against a
// search service that answers with one fault after another, then a
// `Shutdown` while calls are in flight.
//
// It checks that every call is answered (a result or a gRPC status, never a
// dropped connection), that every answered call holds a result for each of
// its queries, that the process lives until `Shutdown` and exits 0 after it,
// and that once the load has ended and retired instances are disposed, the
// process's threads, descriptors and resident memory are back within stated
// bounds of what it held before the load.
//
// The load runs for 20 s by default; `soak_test --duration=SECONDS` (or
// QUARNIX_SOAK_SECONDS) runs it longer by hand.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend.grpc.pb.h"
#include "base/mutex.h"
#include "base/testing/eventually.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "pkg/plugin/client/testing/stand_in_server.h"
#include "tests/e2e/host_requests.h"
#include "tests/e2e/plugin_process.h"
#include "tests/e2e/process_resources.h"

namespace quarnix::e2e {
namespace {

int g_load_seconds = 20;

constexpr char kJson[] = "Content-Type: application/json\r\n";

// Answers with the columns of kAnswer and `rows` as the "d" array.
Reply Rows(const std::string& rows) {
  return Reply::Http(200,
                     R"({"status":0,"object":{"metadata":[{"type":"timestamp","name":"eventdate","index":0},)"
                     R"({"type":"str","name":"host","index":1},{"type":"int8","name":"hits","index":2}],"d":)" +
                         rows + "}}",
                     kJson);
}

// The search service's answers, in rotation: a good one, then every fault
// an answer can have.
class FaultySearch {
 public:
  FaultySearch() : server_([this](const RecordedRequest& request) { return Answer(request); }) {
    server_.SetRecording(false);
  }
  std::string Endpoint() const { return server_.Url() + "/"; }
  static constexpr int kFaults = 16;

 private:
  Reply Answer(const RecordedRequest& request) {
    if (request.target != "/query") return Reply::Http(404, "not found");
    switch (next_.fetch_add(1) % kFaults) {
      case 0: return Reply::Http(200, kAnswer, kJson);
      case 1: return Reply::Http(200, R"({"status":0,"object":{"metadata":[)", kJson);       // invalid JSON
      case 2: return Rows(R"([[1700000000123,"web-1","three"]])");                           // wrong kind of cell
      case 3: return Rows(R"([[1700000000123,"web-1",3,4]])");                               // row too long
      case 4: return Rows(R"([[1700000000123,"web-1",3],[1700000000124,"web-2"]])");         // row too short
      case 5: return Rows(R"([[1700000000123,")" + std::string(4 << 20, 'x') + R"(",3]])");  // a 4 MiB cell
      case 6: return Rows("[[1700000000123,\"web-\xff\xfe\",3]]");                           // invalid UTF-8
      case 7: return Rows(std::string(100000, '[') + std::string(100000, ']'));              // nesting too deep
      case 8: {                                                                              // body cut short
        std::string cut = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
        cut += std::string(kAnswer).substr(0, 40);
        return Reply{Reply::Action::kSendAndClose, cut};
      }
      case 9: return Reply::Close();  // connection reset without an answer
      case 10:                        // a slow answer
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return Reply::Http(200, kAnswer, kJson);
      case 11: return Reply::Http(401, "unauthorized", "Content-Type: text/plain\r\n");
      case 12: return Reply::Http(500, "internal error", "Content-Type: text/plain\r\n");
      case 13: return Reply::Http(200, "", kJson);                  // empty body
      case 14: return Reply::Http(200, "[1,2,3]", kJson);           // not an object
      default: return Reply::Http(200, R"("just a text")", kJson);  // not an object either
    }
  }

  std::atomic<uint64_t> next_{0};
  StandInServer server_;  // last: stops before the counter goes
};

// A channel that takes answers of any size (the 4 MiB cell comes back).
std::shared_ptr<grpc::Channel> LargeAnswerChannel(const std::string& socket) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
}

// What the callers saw.
struct Tally {
  Mutex mu;
  int calls GUARDED_BY(mu) = 0;
  std::map<std::string, int> outcomes GUARDED_BY(mu);  // status code or query status → count
  std::vector<std::string> faults GUARDED_BY(mu);      // what a call must never get

  void Add(const std::string& outcome, bool fault, const std::string& detail = "") {
    MutexLock lock(mu);
    ++outcomes[outcome];
    if (fault && faults.size() < 20) faults.push_back(outcome + ": " + detail);
  }
  std::string Describe() {
    MutexLock lock(mu);
    std::ostringstream out;
    out << calls << " calls;";
    for (const auto& [outcome, n] : outcomes) out << " " << outcome << " x" << n << ";";
    return out.str();
  }
};

// One caller: calls of the four data sources, until `stop`. One call in
// six has a deadline short enough to end it mid-search; one data source in
// rotation gets new settings every few calls (the host's refresh).
void Caller(int id, const std::string& socket, const std::string& endpoint, std::atomic<int64_t>* versions,
            const std::atomic<bool>& stop, Tally* tally) {
  auto channel = LargeAnswerChannel(socket);
  auto data = pluginv2::Data::NewStub(channel);
  auto diagnostics = pluginv2::Diagnostics::NewStub(channel);
  for (int i = 0; !stop.load(); ++i) {
    const int source = (id + i) % 4;
    if (i % 7 == 0) ++versions[source];
    const int64_t version = versions[source].load();
    const std::string settings = R"({"endpoint":")" + endpoint + R"(","maxConcurrency":)" +
                                 std::to_string(1 + version % 4) + R"(,"timeoutSeconds":)" +
                                 std::to_string(5 + version % 3) + "}";
    pluginv2::PluginContext ctx = DataSourceContext(source + 1, version, settings);
    const auto deadline = i % 6 == 0 ? std::chrono::milliseconds(200) : std::chrono::milliseconds(30000);
    grpc::Status status;
    if (i % 4 == 0) {
      pluginv2::CheckHealthRequest req;
      *req.mutable_plugincontext() = std::move(ctx);
      pluginv2::CheckHealthResponse resp;
      status = diagnostics->CheckHealth(Deadline(deadline).get(), req, &resp);
      if (status.ok()) tally->Add("health " + std::to_string(resp.status()), false);
    } else {
      const int queries = 1 + i % 4;
      pluginv2::QueryDataResponse resp;
      status = data->QueryData(Deadline(deadline).get(), QueryFor(std::move(ctx), queries), &resp);
      if (status.ok()) {
        if (resp.responses_size() != queries) {
          tally->Add("lost queries", true, std::to_string(resp.responses_size()) + " of " + std::to_string(queries));
        }
        for (const auto& [ref, answer] : resp.responses())
          tally->Add("query " + std::to_string(answer.status()), false);
      }
    }
    {
      MutexLock lock(tally->mu);
      ++tally->calls;
    }
    if (!status.ok()) {
      // A status is an answer; a dropped connection, a response the client
      // can not read or one too large to take is not.
      const grpc::StatusCode code = status.error_code();
      const bool lost = code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::INTERNAL ||
                        code == grpc::StatusCode::DATA_LOSS || code == grpc::StatusCode::RESOURCE_EXHAUSTED;
      tally->Add("grpc " + std::to_string(code), lost, status.error_message());
    }
  }
}

bool Running(PluginProcess& process) { return !process.WaitExit(std::chrono::milliseconds(0)).has_value(); }

TEST(Soak, ConcurrentCallsAgainstAFaultyServiceThenShutdown) {
  FaultySearch search;
  TempDir dir;
  PluginProcess process(PluginBinary(), {}, HostEnv({"TMPDIR=" + dir.path()}));
  const std::vector<std::string> fields = SplitFields(process.HandshakeLine().value_or(""));
  ASSERT_GE(fields.size(), 4u) << process.Stderr();
  const std::string socket = fields[3];
  const pid_t pid = process.pid();
  const Resources at_start = ResourcesOf(pid);

  // The load.
  std::atomic<int64_t> versions[4] = {};
  std::atomic<bool> stop{false};
  Tally tally;
  {
    std::vector<std::thread> callers;
    for (int c = 0; c < 12; ++c) {
      callers.emplace_back(Caller, c, socket, search.Endpoint(), versions, std::cref(stop), &tally);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g_load_seconds);
    while (std::chrono::steady_clock::now() < end && Running(process)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    for (std::thread& caller : callers) caller.join();
  }
  ASSERT_TRUE(Running(process)) << process.Stderr();
  {
    MutexLock lock(tally.mu);
    EXPECT_TRUE(tally.faults.empty()) << ::testing::PrintToString(tally.faults);
    EXPECT_GT(tally.calls, 0);
  }
  std::cout << "soak: " << tally.Describe() << "\n";

  // Idle again: the retired instances are disposed 5 s after their last
  // call. What may stay: the threads that grow once (the call contexts'
  // timer, gRPC's executor up to two threads a core and its timer manager),
  // at most two idle connections of each of the four live instances (each
  // with libcurl's two-descriptor wake-up pair), and memory the allocator
  // keeps for the next calls.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int thread_bound = at_start.threads + 1 + 2 * cores + 2;
  const int descriptor_bound = at_start.descriptors + 4 * 2 * 3;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine: no memory bound there.
  const int64_t resident_bound = INT64_MAX;
#else
  const int64_t resident_bound = at_start.resident_bytes + (64 << 20);
#endif
  Resources idle;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        idle = ResourcesOf(pid);
        return idle.threads <= thread_bound && idle.descriptors <= descriptor_bound &&
               idle.resident_bytes <= resident_bound;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << "at start: " << at_start.Describe() << "\nidle after the load: " << idle.Describe();
  std::cout << "soak: at start " << at_start.Describe() << "; idle after the load " << idle.Describe() << "\n";

  // Shutdown while calls are in flight: they end (with whatever status the
  // closing server gives), and the process exits 0.
  stop = false;
  Tally last;
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back(Caller, c, socket, search.Endpoint(), versions, std::cref(stop), &last);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  plugin::Empty empty;
  plugin::GRPCController::NewStub(UnixChannel(socket))->Shutdown(Deadline().get(), empty, &empty);
  EXPECT_EQ(process.ExitCode(std::chrono::seconds(30)), 0) << process.Stderr();
  stop = true;
  for (std::thread& caller : callers) caller.join();
}

}  // namespace
}  // namespace quarnix::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* seconds = std::getenv("QUARNIX_SOAK_SECONDS")) quarnix::e2e::g_load_seconds = std::atoi(seconds);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--duration=", 0) == 0) quarnix::e2e::g_load_seconds = std::atoi(arg.c_str() + 11);
  }
  quarnix::e2e::g_load_seconds = std::max(1, quarnix::e2e::g_load_seconds);
  return RUN_ALL_TESTS();
}
