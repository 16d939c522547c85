// The per-query cost of the plugin's query path against its floor, a raw
// libcurl request with one reused handle, measured in the same run.
//
// A local keep-alive stand-in (127.0.0.1) answers every search with a small
// answer (two columns, two rows). Every case interleaves its own work with
// the floor, batch by batch, so that both see the same machine load:
//   BM_OneQueryPerCall          1,000 QueryData calls of one query each (the
//                               usual shape of a panel's request: parse,
//                               pragma, search, frame conversion), each
//                               paired with one raw request; also reports
//                               medians (p50_us, raw_p50_us,
//                               p50_overhead_pct)
//   BM_QueryData/limit:<n>      one QueryData call with 1,000 queries on an
//                               instance with MaxConcurrency n (1, 8, 64),
//                               after 1,000 raw requests
// The floor: the same search body POSTed with libcurl on one reused easy
// handle, one request after another.
// Counters:
//   us_per_query, raw_us_per_query   wall time per query of the case and of
//                                    the floor
//   overhead_pct                     us_per_query / raw_us_per_query - 1, in
//                                    percent (goal: below 10)
//   cpu_overhead_pct                 the same for the CPU time of the whole
//                                    process (stand-in included)
//   conns_per_query                  new connections per query
// With n > 1 searches overlap, and beyond the two idle connections kept per
// host the surplus connections are closed after use and opened again.
//
// The plugin writes two log lines per query; run with 2>/dev/null (or a
// pipe), as the host would read them. On a shared or virtual machine the
// figures depend on which cores the threads wake on; pinning the process to
// one core (taskset -c 0) gives repeatable ratios.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "pkg/plugin/client/quarn_client.h"
#include "pkg/plugin/client/testing/stand_in_server.h"
#include "pkg/plugin/datasource/datasource.h"

namespace quarnix {
namespace {

constexpr int kQueries = 1000;
constexpr std::string_view kQueryText = "from t select host, hits";
constexpr std::string_view kAnswer =
    R"({"object":{"metadata":[{"type":"str","name":"host","index":0},)"
    R"({"type":"int8","name":"hits","index":1}],"d":[["web-1",3],["web-2",5]]}})";

StandInServer& Server() {
  static StandInServer* server = [] {
    auto* s = new StandInServer([](const RecordedRequest&) { return Reply::Http(200, kAnswer); });
    s->SetRecording(false);
    return s;
  }();
  return *server;
}

// CPU time of the whole process (all threads, the stand-in's included).
double ProcessCpuMicros() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Accumulated wall and CPU time of timed sections.
struct Stopwatch {
  double wall = 0;
  double cpu = 0;

  void Time(const std::function<void()>& fn) {
    const double cpuStart = ProcessCpuMicros();
    const auto start = std::chrono::steady_clock::now();
    fn();
    wall += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    cpu += ProcessCpuMicros() - cpuStart;
  }
};

// The floor: POSTs of the search body on one reused easy handle.
class RawRequests {
 public:
  RawRequests() {
    curl_global_init(CURL_GLOBAL_ALL);
    url_ = Server().Url() + "/query";
    body_ = EncodeSearchRequest(NewSearchRequest(
        1700000000000, 1700000060000, kQueryText,
        "pragma comment.application=\"grafanaPlugin 1.0.0\" pragma comment.component=\"dash\""));
    headers_ = curl_slist_append(headers_, "Authorization: Bearer tok");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &RawRequests::Collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  }
  ~RawRequests() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }

  bool Run(int n) {
    for (int i = 0; i < n; ++i) {
      answer_.clear();
      if (curl_easy_perform(easy_) != CURLE_OK) return false;
    }
    return true;
  }

 private:
  static size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  }

  std::string url_;
  std::string body_;
  std::string answer_;
  curl_slist* headers_ = nullptr;
  CURL* easy_ = nullptr;
};

// One instance on the stand-in with the given limit.
std::shared_ptr<Instance> NewBenchInstance(benchmark::State& state, int64_t limit) {
  InstanceSettings settings;
  settings.jsonData = StrCat(R"({"endpoint":")", Server().Url(), R"(","pragma":"dash","maxConcurrency":)", limit,
                             R"(,"timeoutSeconds":30})");
  settings.decryptedSecureJsonData["token"] = "tok";
  Result<std::shared_ptr<Instance>> instance = NewDatasource(*Context::Background(), settings);
  if (!instance.ok()) {
    state.SkipWithError(instance.error().message().c_str());
    return nullptr;
  }
  return *instance;
}

HostQueryRequest BenchRequest(int queries) {
  HostQueryRequest request;
  request.pluginContext.pluginVersion = "1.0.0";
  for (int i = 0; i < queries; ++i) {
    HostQuery q;
    q.refId = StrCat("Q", i);
    q.timeRange.from = TimeFromUnixNanos(1700000000000LL * 1000000);
    q.timeRange.to = TimeFromUnixNanos(1700000060000LL * 1000000);
    q.json = StrCat(R"({"queryText":")", kQueryText, R"("})");
    request.queries.push_back(std::move(q));
  }
  return request;
}

bool AllAnswered(const Result<HostQueryResponse>& response, size_t queries) {
  if (!response.ok() || response->size() != queries) return false;
  for (const auto& [refId, result] : *response) {
    if (result.frames.size() != 1) return false;
  }
  return true;
}

void Report(benchmark::State& state, const Stopwatch& plugin, const Stopwatch& raw, int connections) {
  const double n = static_cast<double>(state.iterations() * kQueries);
  state.counters["us_per_query"] = plugin.wall / n;
  state.counters["raw_us_per_query"] = raw.wall / n;
  state.counters["overhead_pct"] = (plugin.wall / raw.wall - 1) * 100;
  state.counters["cpu_overhead_pct"] = (plugin.cpu / raw.cpu - 1) * 100;
  state.counters["conns_per_query"] = static_cast<double>(connections) / n;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_OneQueryPerCall(benchmark::State& state) {
  std::shared_ptr<Instance> instance = NewBenchInstance(state, 1);
  if (instance == nullptr) return;
  QueryDataHandler* handler = instance->AsQueryDataHandler();
  const HostQueryRequest request = BenchRequest(1);
  RawRequests raw;
  Stopwatch pluginTime;
  Stopwatch rawTime;
  std::vector<double> pluginCalls;
  std::vector<double> rawCalls;
  const int connectionsBefore = Server().Connections();
  bool ok = true;
  for (auto _ : state) {
    // One raw request, then one call, so that each pair sees the same load.
    for (int i = 0; i < kQueries; ++i) {
      double before = rawTime.wall;
      rawTime.Time([&] { ok = raw.Run(1) && ok; });
      rawCalls.push_back(rawTime.wall - before);
      before = pluginTime.wall;
      pluginTime.Time([&] { ok = AllAnswered(handler->QueryData(*Context::Background(), request), 1) && ok; });
      pluginCalls.push_back(pluginTime.wall - before);
    }
  }
  if (!ok) state.SkipWithError("a request failed");
  Report(state, pluginTime, rawTime, Server().Connections() - connectionsBefore);
  // Medians leave out the requests that the machine's other work delayed.
  const double pluginMedian = Median(pluginCalls);
  const double rawMedian = Median(rawCalls);
  state.counters["p50_us"] = pluginMedian;
  state.counters["raw_p50_us"] = rawMedian;
  state.counters["p50_overhead_pct"] = (pluginMedian / rawMedian - 1) * 100;
}

void BM_QueryData(benchmark::State& state) {
  std::shared_ptr<Instance> instance = NewBenchInstance(state, state.range(0));
  if (instance == nullptr) return;
  QueryDataHandler* handler = instance->AsQueryDataHandler();
  const HostQueryRequest request = BenchRequest(kQueries);
  RawRequests raw;
  Stopwatch pluginTime;
  Stopwatch rawTime;
  int connections = 0;
  bool ok = true;
  for (auto _ : state) {
    rawTime.Time([&] { ok = raw.Run(kQueries) && ok; });
    const int before = Server().Connections();
    pluginTime.Time([&] { ok = AllAnswered(handler->QueryData(*Context::Background(), request), kQueries) && ok; });
    connections += Server().Connections() - before;
  }
  if (!ok) state.SkipWithError("a request failed");
  Report(state, pluginTime, rawTime, connections);
}

BENCHMARK(BM_OneQueryPerCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_QueryData)
    ->ArgName("limit")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);

}  // namespace
}  // namespace quarnix

BENCHMARK_MAIN();
