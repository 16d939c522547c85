// What tracing costs on the query path, and what it holds in memory.
//
// BM_TracingModes/<rows> runs the small-query loop of client_bench
// (QueryData calls of one query each, against a local keep-alive stand-in)
// together with what the host side adds to every call: an incoming RPC span
// made active on the calling thread with its two message events, as the
// interceptor makes it, and the RequestTracker with its request span. With
// <rows> 0 the stand-in answers client_bench's two-row answer; otherwise a
// gen-answer logs answer of that many rows (about 300 bytes a row), so that
// tracing's cost, the same for every call, is also seen against queries
// that convert something. Three modes take turns, batch by batch, so that
// all see the same machine load:
//   off        tracing disabled: no span, no trace header (the plugin's
//              default, and what it did before tracing existed)
//   sampled    every trace sampled: three spans per call (the RPC span,
//              sdk.queryData, HTTP Outgoing Request) exported over OTLP/gRPC
//              to a collector in a child process; each batch's spans are
//              flushed inside the batch's own timing, so the exporter's work
//              counts where it belongs
//   unsampled  tracing on, no trace sampled: non-recording spans, trace
//              headers still written
// Counters, per mode (off_, sampled_, unsampled_):
//   <mode>_cpu_us_per_query   the plugin's CPU per query: the process's CPU
//                             time less the stand-in's thread (the
//                             collector runs in its own process)
//   <mode>_p50_us             median wall time of one call
// and sampled_cpu_pct, unsampled_cpu_pct: CPU per query against off, in
// percent (goal for sampled: below 5).
//
// BM_StalledExportQueue/<spans>: tracing to a collector that accepts the
// connection and never answers, so every export waits for its 10 s limit;
// ends <spans> sampled spans shaped like a search's (10 events, 6
// attributes) as fast as it can. Reports rss_growth_kib (resident memory
// after against before) and dropped (spans the full queue refused): the
// queue holds at most OTEL_BSP_MAX_QUEUE_SIZE (2048) spans, so the growth
// is the same for 20,000 spans and for 200,000.
//
// QUARNIX_TRACING_BENCH_MODES (default 012) names the modes that take
// turns: 0 off, 1 sampled, 2 unsampled; one alone serves a profiler (the
// comparisons are then meaningless).
//
// The plugin writes its log lines to standard error; run with 2>/dev/null.
// Read medians over repetitions (--benchmark_repetitions=5
// --benchmark_report_aggregates_only=true).
#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "bench/answers.h"
#include "bench/query_loop.h"
#include "diagnostics/tracing/active_span.h"
#include "diagnostics/tracing/tracing.h"
#include "host/request_tracker.h"

namespace quarnix::bench {
namespace {

using tracing::Tracing;

constexpr int kCallsPerBatch = 200;

// --- The collector, in a child process -------------------------------------

// Answers every call with an empty message: what an OTLP collector answers
// to an export it took.
class DiscardService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Call final : public grpc::ServerGenericBidiReactor {
     public:
      Call() { StartRead(&request_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status::OK);
          return;
        }
        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer request_;
      grpc::ByteBuffer response_;
    };
    return new Call();
  }
};

// The collector's address, and the pipe whose closing ends it.
struct CollectorProcess {
  std::string address;
  int stop_fd = -1;
  pid_t pid = -1;
};

CollectorProcess& Collector() {
  static CollectorProcess process;
  return process;
}

// Forks the collector; must run before this process starts any thread.
void StartCollector() {
  int address_pipe[2];
  int stop_pipe[2];
  if (pipe(address_pipe) != 0 || pipe(stop_pipe) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(address_pipe[0]);
    close(stop_pipe[1]);
    DiscardService service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    const std::string address = StrCat("127.0.0.1:", port, "\n");
    if (write(address_pipe[1], address.data(), address.size()) < 0) _exit(1);
    char byte;
    while (read(stop_pipe[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(address_pipe[1]);
  close(stop_pipe[0]);
  std::string address;
  char c;
  while (read(address_pipe[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  close(address_pipe[0]);
  Collector() = {address, stop_pipe[1], pid};
}

void StopCollector() {
  if (Collector().pid <= 0) return;
  close(Collector().stop_fd);
  waitpid(Collector().pid, nullptr, 0);
}

// --- The modes ------------------------------------------------------------

std::unique_ptr<Tracing> NewTracing(const std::string& address, std::shared_ptr<tracing::Sampler> root) {
  tracing::OtlpExporterOptions options;
  options.address = address;
  std::vector<tracing::Attribute> resource = {{"service.name", std::string("quarnix-datasource")}};
  Result<std::unique_ptr<tracing::OtlpExporter>> exporter = tracing::OtlpExporter::New(options, resource);
  if (!exporter.ok()) return nullptr;
  auto processor = std::make_shared<tracing::BatchSpanProcessor>(std::move(*exporter), tracing::BatchOptions{});
  return std::make_unique<Tracing>("quarnix-datasource", "bench", std::move(root), tracing::SpanLimits{},
                                   std::move(processor), std::move(tracing::NewPropagator("")).value());
}

// One call as the host side serves it: the incoming RPC span active while
// the request tracker and the handler run.
bool ServeCall(QueryDataHandler* handler, const HostQueryRequest& request, const Context& ctx) {
  std::optional<tracing::Span> rpc;
  std::optional<tracing::ActiveSpanScope> active;
  if (const Tracing* tracing = tracing::GlobalTracing()) {
    tracing::Tracer::StartOptions options;
    options.kind = tracing::SpanKind::kServer;
    rpc.emplace(tracing->rpc_tracer().StartSpan("pluginv2.Data/QueryData", options));
    if (rpc->IsRecording()) {
      rpc->SetAttribute("rpc.system", "grpc");
      rpc->SetAttribute("rpc.service", "pluginv2.Data");
      rpc->SetAttribute("rpc.method", "QueryData");
      rpc->AddEvent("message", {{"message.type", std::string("RECEIVED")},
                                {"message.id", int64_t{1}},
                                {"message.compressed_size", int64_t{180}},
                                {"message.uncompressed_size", int64_t{180}}});
    }
    active.emplace(rpc->context(), "pluginv2.Data/QueryData", /*local_root=*/true);
  }
  RequestTracker tracker(ctx, request.pluginContext);
  Result<HostQueryResponse> response = handler->QueryData(ctx, request);
  tracker.FinishQuery(response.error(), response.ok() ? &*response : nullptr);
  if (rpc) {
    rpc->AddEvent("message", {{"message.type", std::string("SENT")},
                              {"message.id", int64_t{1}},
                              {"message.compressed_size", int64_t{900}},
                              {"message.uncompressed_size", int64_t{900}}});
    rpc->SetAttribute("rpc.grpc.status_code", int64_t{0});
    rpc->End();
  }
  return AllAnswered(response, 1);
}

struct ModeTimes {
  double cpu = 0;  // the plugin's, microseconds
  std::vector<double> calls;
};

void BM_TracingModes(benchmark::State& state) {
  if (Collector().address.empty()) {
    state.SkipWithError("the collector process did not start");
    return;
  }
  const KeepAliveServer* server = Server();
  std::unique_ptr<KeepAliveServer> own_server;
  if (const int64_t rows = state.range(0); rows > 0) {
    Result<std::unique_ptr<KeepAliveServer>> started = ServeBenchAnswer("logs", rows);
    if (!started.ok()) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    own_server = std::move(started).value();
    server = own_server.get();
  }
  std::shared_ptr<Instance> instance = NewBenchInstance(state, 1, server);
  if (instance == nullptr) return;
  QueryDataHandler* handler = instance->AsQueryDataHandler();
  const HostQueryRequest request = BenchRequest(1);
  std::shared_ptr<Context> ctx = Context::WithCancel(Context::Background());
  ctx->endpoint = "queryData";

  // The tracing of each mode; the one in use is installed, the others wait here.
  std::array<std::unique_ptr<Tracing>, 3> modes = {nullptr, NewTracing(Collector().address, tracing::AlwaysOnSampler()),
                                                   NewTracing(Collector().address, tracing::AlwaysOffSampler())};
  std::array<ModeTimes, 3> times;
  size_t installed = 0;  // off: nothing installed
  std::string modes_run = "012";
  if (const char* chosen = std::getenv("QUARNIX_TRACING_BENCH_MODES")) modes_run = chosen;
  const auto use = [&](size_t mode) {
    modes[installed] = tracing::InstallTracing(std::move(modes[mode]));
    installed = mode;
  };
  bool ok = true;
  for (auto _ : state) {
    for (size_t mode = 0; mode < modes.size(); ++mode) {
      if (modes_run.find(static_cast<char>('0' + mode)) == std::string::npos) continue;
      use(mode);
      const double stand_in_before = server->CpuMicros();
      const double cpu_before = ProcessCpuMicros();
      for (int i = 0; i < kCallsPerBatch; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ok = ServeCall(handler, request, *ctx) && ok;
        times[mode].calls.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
      if (const Tracing* tracing = tracing::GlobalTracing(); tracing != nullptr && mode == 1) {
        ok = tracing->processor().ForceFlush(std::chrono::steady_clock::now() + std::chrono::seconds(30)).ok() && ok;
      }
      times[mode].cpu += (ProcessCpuMicros() - cpu_before) - (server->CpuMicros() - stand_in_before);
    }
  }
  use(0);
  for (auto& mode : modes) {
    if (mode != nullptr) (void)mode->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  if (!ok) state.SkipWithError("a call or an export failed");
  const double queries = static_cast<double>(state.iterations() * kCallsPerBatch);
  const char* names[] = {"off", "sampled", "unsampled"};
  for (size_t mode = 0; mode < times.size(); ++mode) {
    state.counters[StrCat(names[mode], "_cpu_us_per_query")] = times[mode].cpu / queries;
    state.counters[StrCat(names[mode], "_p50_us")] = Median(times[mode].calls);
  }
  state.counters["sampled_cpu_pct"] = (times[1].cpu / times[0].cpu - 1) * 100;
  state.counters["unsampled_cpu_pct"] = (times[2].cpu / times[0].cpu - 1) * 100;
}
BENCHMARK(BM_TracingModes)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- The queue's bound ------------------------------------------------------

double ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0;
  long long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
}

// A TCP port on 127.0.0.1 that takes connections into its backlog and never
// accepts or answers them.
struct Blackhole {
  Blackhole() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address = StrCat("127.0.0.1:", ntohs(addr.sin_port));
    }
  }
  ~Blackhole() { close(fd); }
  int fd;
  std::string address;
};

void BM_StalledExportQueue(benchmark::State& state) {
  Blackhole collector;
  std::unique_ptr<Tracing> installed = NewTracing(collector.address, tracing::AlwaysOnSampler());
  if (installed == nullptr) {
    state.SkipWithError("no tracing");
    return;
  }
  const Tracing* tracing = installed.get();
  tracing::InstallTracing(std::move(installed));
  const int64_t spans = state.range(0);
  double before = 0;
  for (auto _ : state) {
    before = ResidentKiB();
    for (int64_t i = 0; i < spans; ++i) {
      tracing::Tracer::StartOptions options;
      options.kind = tracing::SpanKind::kClient;
      tracing::Span span = tracing->tracer().StartSpan("HTTP Outgoing Request", options);
      span.SetAttribute("http.url", "http://127.0.0.1:8080/api/v1/query");
      span.SetAttribute("http.method", "POST");
      span.SetAttribute("http.status_code", int64_t{200});
      span.SetAttribute("http.content_length", int64_t{150});
      for (const char* event :
           {"http.getconn.start", "http.connect.127.0.0.1:8080.start", "http.connect.127.0.0.1:8080.done",
            "http.getconn.done", "http.headers.start", "http.headers.done", "http.send.start", "http.send.done",
            "http.receive.start", "http.receive.done"}) {
        span.AddEvent(event);
      }
      span.End();
    }
  }
  state.counters["rss_growth_kib"] = ResidentKiB() - before;
  state.counters["dropped"] = static_cast<double>(tracing->processor().DroppedSpans());
  state.counters["queue_bound"] = static_cast<double>(tracing->processor().options().max_queue_size);
  std::unique_ptr<Tracing> done = tracing::InstallTracing(nullptr);
  (void)done->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}
BENCHMARK(BM_StalledExportQueue)->Arg(20000)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnix::bench

int main(int argc, char** argv) {
  // The collector's process is forked first, before any thread exists here.
  quarnix::bench::StartCollector();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quarnix::bench::StopCollector();
  return 0;
}
