// One query with a large answer, end to end through the real executable, as
// the host runs it, against the simdjson parse of the same bytes.
//
// The plugin executable is started the way the host starts it (cookie
// environment, handshake line, gRPC over its unix socket:
// tools/host_driver/plugin_process.h). A local keep-alive HTTP server
// (KeepAliveServer on 127.0.0.1) answers every search with the answer that
// gen-answer makes for the profile and row count (bench/answers.h). Each
// iteration sends one QueryData call of one query and reads the whole
// response.
//
// BM_Query/<profile>/<rows>/<mode>, for logs, narrow and wide at 10k, 100k
// and 1M rows (and BM_Query/logs/100000/warm/logs and
// BM_Query/narrow/100000/warm/time_series, the same answers in the other
// formats, to set beside the table's figures of the same run):
//   cold   the first query of a fresh process (a new process per iteration)
//   warm   a query after two others on the same process
// Every iteration also parses the answer with a simdjson DOM parser in this
// process (a parser that has read it before, so at the warm rate), timed on
// this thread's CPU clock, so that query and floor see the same machine load.
// Counters (medians over the iterations unless said otherwise):
//   answer_MB       size of the answer
//   parse_ms        the floor: the simdjson DOM parse of the answer
//   cpu_ms          the plugin's CPU time for the query (all its threads,
//                   user and system: receiving, converting, encoding and
//                   sending the answer, and whatever it frees afterwards)
//   x_parse         cpu_ms / parse_ms (goals: warm logs/100000 at most 2.5,
//                   warm logs/1000000 at most 3, cold logs/1000000 at most 6;
//                   narrow and wide within 1.5 times the logs figures)
//   wall_ms         the call's time as the client sees it
//   faults          the plugin's minor page faults for the query
//   idle_MB         the resident memory of the fresh process, before its
//                   first query
//   before_MB       resident memory above idle just before the query (what
//                   the earlier queries left behind; 0 when cold)
//   peak_x_answer   the highest resident memory during the query, above
//                   idle, per answer byte (the largest over the iterations;
//                   goal at most 2)
//   query_x_answer  the same above the resident memory just before the query
//                   (what the query itself added to what earlier ones left)
//   after_MB        resident memory above idle once the query has ended and
//                   the process has settled (the largest over the iterations)
//   frame_MB        the Arrow frames the query returned
//
// The plugin's figures are read from /proc (bench/process_probe.h) after the
// response has arrived and the process has come to rest (less than 1 ms of
// CPU over 20 ms), so that the freeing after the send is counted. Select cases
// with --benchmark_filter (e.g. 'logs/100000'), and another build of the
// plugin, to set two builds side by side, with QUARNIX_E2E_PLUGIN; the 1M-row cases need a few
// GB of memory in this process (the answer, the server's copy, the floor's
// parser, the response) and take minutes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"
#include "base/env.h"
#include "base/strings.h"
#include "bench/answers.h"
#include "bench/keepalive_server.h"
#include "bench/process_probe.h"
#include "tools/host_driver/plugin_process.h"

namespace quarnix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

// The answer and the server that sends it, kept while the cases of one
// answer run (they run one after the other).
struct Stage {
  std::string key;
  std::string answer;
  std::unique_ptr<KeepAliveServer> server;
  simdjson::dom::parser floor_parser;  // has read the answer once: the warm rate
};

// The stage for the answer; null with `why` set when it cannot be had.
Stage* StageFor(const std::string& profile, int64_t rows, std::string& why) {
  static std::unique_ptr<Stage> stage;
  const std::string key = StrCat(profile, "-", rows);
  if (stage != nullptr && stage->key == key) return stage.get();
  stage.reset();
  Result<std::string> answer = ReadBenchAnswer(profile, rows, kPadding);
  if (!answer.ok()) {
    why = answer.error().message();
    return nullptr;
  }
  auto fresh = std::make_unique<Stage>();
  fresh->key = key;
  fresh->answer = std::move(*answer);
  Result<std::unique_ptr<KeepAliveServer>> server = KeepAliveServer::Start(fresh->answer);
  if (!server.ok()) {
    why = server.error().message();
    return nullptr;
  }
  fresh->server = std::move(*server);
  simdjson::dom::element root;
  if (fresh->floor_parser.parse(fresh->answer.data(), fresh->answer.size(), false).get(root) != simdjson::SUCCESS) {
    why = "simdjson cannot parse the answer";
    return nullptr;
  }
  stage = std::move(fresh);
  return stage.get();
}

double ParseSeconds(Stage& stage) {
  const double start = ThreadCpuSeconds();
  simdjson::dom::element root;
  const bool ok =
      stage.floor_parser.parse(stage.answer.data(), stage.answer.size(), false).get(root) == simdjson::SUCCESS;
  const double seconds = ThreadCpuSeconds() - start;
  benchmark::DoNotOptimize(ok);
  return seconds;
}

// One query of the answer, in `format` ("": the table, as without one).
pluginv2::QueryDataRequest QueryRequest(const std::string& endpoint, const std::string& format) {
  pluginv2::QueryDataRequest request;
  pluginv2::PluginContext* ctx = request.mutable_plugincontext();
  ctx->set_orgid(1);
  ctx->set_pluginid("quarnix-datasource");
  ctx->set_pluginversion("1.0.0");
  pluginv2::DataSourceInstanceSettings* ds = ctx->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("bench");
  ds->set_name("bench");
  ds->set_lastupdatedms(1700000000000);
  ds->set_jsondata(StrCat(R"({"endpoint":")", endpoint, R"(/","maxConcurrency":1,"timeoutSeconds":600})"));
  (*ds->mutable_decryptedsecurejsondata())["token"] = "tok";
  pluginv2::DataQuery* q = request.add_queries();
  q->set_refid("A");
  q->mutable_timerange()->set_fromepochms(1700000000000);
  q->mutable_timerange()->set_toepochms(1700000060000);
  q->set_json(format.empty() ? R"({"queryText":"from bench select *"})"
                             : StrCat(R"({"queryText":"from bench select *","format":")", format, R"("})"));
  return request;
}

// A started plugin with its probe and the resident memory it started with.
struct Plugin {
  std::unique_ptr<driver::PluginProcess> process;
  std::unique_ptr<ProcessProbe> probe;
  std::unique_ptr<pluginv2::Data::Stub> stub;
  int64_t idle_bytes = 0;
};

Result<Plugin> StartPlugin() {
  driver::LaunchOptions options;
  options.executable = EnvVar("QUARNIX_E2E_PLUGIN").value_or(QUARNIX_PLUGIN_BINARY);
  Result<std::unique_ptr<driver::PluginProcess>> process = driver::PluginProcess::Launch(options);
  if (!process.ok()) return process.error();
  Result<ProcessProbe> probe = ProcessProbe::Open((*process)->pid());
  if (!probe.ok()) return probe.error();
  Plugin plugin;
  plugin.stub = pluginv2::Data::NewStub((*process)->channel());
  plugin.process = std::move(*process);
  plugin.probe = std::make_unique<ProcessProbe>(*probe);
  plugin.probe->Settle(std::chrono::milliseconds(20), std::chrono::microseconds(1000), std::chrono::seconds(5));
  Result<ProcessSample> idle = plugin.probe->Sample();
  if (!idle.ok()) return idle.error();
  plugin.idle_bytes = idle->resident_bytes;
  return plugin;
}

// What one query cost the plugin.
struct QueryCost {
  double wall_seconds = 0;
  double cpu_seconds = 0;
  int64_t faults = 0;
  int64_t before_bytes = 0;  // resident, above idle, before the query
  int64_t peak_bytes = 0;    // the highest resident during it, above idle
  int64_t after_bytes = 0;   // resident, above idle, after it
  size_t frame_bytes = 0;
};

// One QueryData call of one query; fails unless it returns one frame.
Result<QueryCost> RunQuery(Plugin& plugin, const pluginv2::QueryDataRequest& request, bool measure) {
  if (measure) {
    if (Error e = plugin.probe->ResetPeak()) return e;
  }
  Result<ProcessSample> before = plugin.probe->Sample();
  if (!before.ok()) return before.error();
  QueryCost cost;
  {
    auto response = std::make_unique<pluginv2::QueryDataResponse>();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
    const Clock::time_point start = Clock::now();
    const grpc::Status status = plugin.stub->QueryData(&context, request, response.get());
    cost.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!status.ok()) return Error::New(StrCat("QueryData: ", status.error_message()));
    auto it = response->responses().find("A");
    if (it == response->responses().end() || !it->second.error().empty() || it->second.frames_size() == 0) {
      return Error::New(StrCat("QueryData answered without a frame: ",
                               it == response->responses().end() ? "no response A" : it->second.error()));
    }
    for (const std::string& frame : it->second.frames()) cost.frame_bytes += frame.size();
  }
  plugin.probe->Settle(std::chrono::milliseconds(20), std::chrono::microseconds(1000), std::chrono::seconds(10));
  Result<ProcessSample> after = plugin.probe->Sample();
  if (!after.ok()) return after.error();
  cost.cpu_seconds = after->cpu_seconds - before->cpu_seconds;
  cost.faults = after->minor_faults - before->minor_faults;
  cost.before_bytes = before->resident_bytes - plugin.idle_bytes;
  cost.peak_bytes = after->peak_resident_bytes - plugin.idle_bytes;
  cost.after_bytes = after->resident_bytes - plugin.idle_bytes;
  return cost;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Query(benchmark::State& state, const std::string& profile, int64_t rows, bool cold, const std::string& format) {
  std::string why;
  Stage* stage = StageFor(profile, rows, why);
  if (stage == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  const pluginv2::QueryDataRequest request = QueryRequest(stage->server->Url(), format);
  Result<Plugin> warm = Error::New("not started");
  if (!cold) {
    warm = StartPlugin();
    for (int i = 0; warm.ok() && i < 2; ++i) {
      if (Result<QueryCost> cost = RunQuery(*warm, request, false); !cost.ok()) warm = cost.error();
    }
    if (!warm.ok()) {
      state.SkipWithError(warm.error().message().c_str());
      return;
    }
  }
  std::vector<double> parse, cpu, wall, faults, before;
  double peak = 0, query_peak = 0, after = 0, idle = 0, frame = 0;
  for (auto _ : state) {
    Result<Plugin> fresh = Error::New("not started");
    if (cold) fresh = StartPlugin();
    Result<Plugin>& plugin = cold ? fresh : warm;
    if (!plugin.ok()) {
      state.SkipWithError(plugin.error().message().c_str());
      return;
    }
    parse.push_back(ParseSeconds(*stage));
    Result<QueryCost> cost = RunQuery(*plugin, request, true);
    if (!cost.ok()) {
      state.SkipWithError(cost.error().message().c_str());
      return;
    }
    state.SetIterationTime(cost->wall_seconds);
    cpu.push_back(cost->cpu_seconds);
    wall.push_back(cost->wall_seconds);
    faults.push_back(static_cast<double>(cost->faults));
    before.push_back(static_cast<double>(cost->before_bytes));
    peak = std::max(peak, static_cast<double>(cost->peak_bytes));
    query_peak = std::max(query_peak, static_cast<double>(cost->peak_bytes - cost->before_bytes));
    after = std::max(after, static_cast<double>(cost->after_bytes));
    idle = static_cast<double>(plugin->idle_bytes);
    frame = static_cast<double>(cost->frame_bytes);
  }
  const double answer = static_cast<double>(stage->answer.size());
  state.counters["answer_MB"] = answer / 1e6;
  state.counters["parse_ms"] = Median(parse) * 1e3;
  state.counters["cpu_ms"] = Median(cpu) * 1e3;
  state.counters["x_parse"] = Median(cpu) / Median(parse);
  state.counters["wall_ms"] = Median(wall) * 1e3;
  state.counters["faults"] = Median(faults);
  state.counters["idle_MB"] = idle / 1e6;
  state.counters["before_MB"] = Median(before) / 1e6;
  state.counters["peak_x_answer"] = peak / answer;
  state.counters["query_x_answer"] = query_peak / answer;
  state.counters["after_MB"] = after / 1e6;
  state.counters["frame_MB"] = frame / 1e6;
}

int RegisterAll() {
  for (const char* profile : {"logs", "narrow", "wide"}) {
    for (int64_t rows : {10000, 100000, 1000000}) {
      for (bool cold : {true, false}) {
        // Enough iterations for a median, in a time that the 1M-row answers allow.
        const int iterations = rows >= 1000000 ? 3 : rows >= 100000 ? (cold ? 3 : 7) : (cold ? 5 : 15);
        const std::string name = StrCat("BM_Query/", profile, "/", rows, cold ? "/cold" : "/warm");
        benchmark::RegisterBenchmark(name.c_str(), BM_Query, std::string(profile), rows, cold, std::string())
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(iterations);
      }
    }
  }
  // The other formats beside the table of the same answer (not the logs
  // profile as time series: nearly each of its rows is a series of its own).
  for (const auto& [profile, format] :
       {std::pair<const char*, const char*>{"logs", "logs"}, {"narrow", "time_series"}}) {
    const std::string name = StrCat("BM_Query/", profile, "/100000/warm/", format);
    benchmark::RegisterBenchmark(name.c_str(), BM_Query, std::string(profile), int64_t{100000}, false,
                                 std::string(format))
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(7);
  }
  return 0;
}

const int kRegistered = RegisterAll();

}  // namespace
}  // namespace quarnix

BENCHMARK_MAIN();
