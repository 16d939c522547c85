// The per-query cost of the plugin's query path against its floors, raw
// libcurl requests with reused handles, measured in the same run.
//
// A local keep-alive stand-in (KeepAliveServer on 127.0.0.1: one thread, one
// epoll loop, no thread start per connection) answers every search with a
// small answer (two columns, two rows). Every case interleaves its own work
// with the floors, batch by batch, so that all see the same machine load:
//   BM_OneQueryPerCall          1,000 QueryData calls of one query each (the
//                               usual shape of a panel's request: parse,
//                               pragma, search, frame conversion), each
//                               paired with one raw request; also reports
//                               medians (p50_us, raw_p50_us,
//                               p50_overhead_pct)
//   BM_ColdQuery                the first query of 200 new instances, each
//                               against a raw request on a new handle
//   BM_Profiling/mode:<m>       1,000 one-query calls with profiling off,
//                               then 1,000 with profiling in mode m: 0 off
//                               (the two halves alike, a control), 1 on and
//                               idle (endpoint listening, heap sampling at
//                               its 512 KiB), 2 on and recording a CPU
//                               profile at 100 Hz during the second half;
//                               counters prof_overhead_pct and
//                               prof_cpu_overhead_pct (goals: below 1 for
//                               mode 1, CPU below 3 for mode 2)
//   BM_QueryData/limit:<n>      one QueryData call with 1,000 queries on an
//                               instance with MaxConcurrency n (1, 8, 64),
//                               after 1,000 raw requests (and, for n > 1,
//                               after the parallel floor)
// The floors: the plugin's own request (the same bytes on the wire, checked
// before timing) sent with libcurl, answers read into a buffer
//   sequential   on one reused easy handle, one request after another
//   parallel     (n > 1) on n threads started for the batch, each with its
//                own reused easy handle, taking the 1,000 requests from a
//                shared counter
// Counters:
//   us_per_query, raw_us_per_query   wall time per query of the case and of
//                                    the sequential floor
//   overhead_pct                     us_per_query / raw_us_per_query - 1, in
//                                    percent (goal: below 10)
//   cpu_overhead_pct                 the same for the CPU time of the whole
//                                    process (stand-in included)
//   cpu_us_per_query                 that CPU time per query of the case
//   conns_per_query                  new connections per query
//   faults_per_query,                minor page faults of the process per
//   raw_faults_per_query             query of the case and of the floor
//                                    (first writes to fresh memory pages)
//   par_raw_us_per_query,            the same against the parallel floor,
//   par_overhead_pct,                whose handles keep their connections
//   par_cpu_overhead_pct             open from one batch to the next
// With n > 1 searches overlap, and beyond the two idle connections kept per
// host the plugin closes the surplus connections after use and opens them
// again; that cost is the plugin's, the stand-in's part of it is small.
//
// The plugin writes two log lines per query; run with 2>/dev/null (or a
// pipe), as the host would read them. On a shared or virtual machine the
// figures depend on which cores the threads wake on; pinning the process to
// one core (taskset -c 0) gives repeatable ratios.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "bench/keepalive_server.h"
#include "bench/query_loop.h"
#include "diagnostics/profiling/cpu_profiler.h"
#include "diagnostics/profiling/heap_profiler.h"
#include "diagnostics/profiling/profiling.h"
#include "pkg/plugin/client/quarn_client.h"
#include "pkg/plugin/datasource/datasource.h"

namespace quarnix {
namespace {

using bench::AllAnswered;
using bench::BenchRequest;
using bench::kQueryText;
using bench::Median;
using bench::NewBenchInstance;
using bench::ProcessCpuMicros;
using bench::Server;

constexpr int kQueries = 1000;

// Minor page faults of the whole process so far.
double ProcessPageFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

// Accumulated wall and CPU time of timed sections.
struct Stopwatch {
  double wall = 0;
  double cpu = 0;
  double faults = 0;

  void Time(const std::function<void()>& fn) {
    const double faults_start = ProcessPageFaults();
    const double cpu_start = ProcessCpuMicros();
    const auto start = std::chrono::steady_clock::now();
    fn();
    wall += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    cpu += ProcessCpuMicros() - cpu_start;
    faults += ProcessPageFaults() - faults_start;
  }
};

// The floor: on one reused easy handle, POSTs of the very request the
// plugin sends (request line, headers in the same order, body), answers
// read into a reused buffer, gzip decoding on as in the plugin's client.
// SameRequestOnTheWire() checks the bytes before anything is timed.
class RawRequests {
 public:
  // `open`: whether to make the easy handle now (else Open() does).
  explicit RawRequests(bool open = true) {
    curl_global_init(CURL_GLOBAL_ALL);
    url_ = Server()->Url() + "/query";
    body_ = EncodeSearchRequest(
        NewSearchRequest(1700000000000, 1700000060000, kQueryText,
                         "pragma comment.application=\"grafanaPlugin 1.0.0\" pragma comment.component=\"dash\""));
    if (open) Open();
  }
  ~RawRequests() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }

  // Makes the easy handle and its header list (as the plugin does for each
  // new handle) and sets the handle up for the request.
  void Open() {
    lines_ = {
        StrCat("User-Agent: libcurl/", curl_version_info(CURLVERSION_NOW)->version),
        StrCat("Content-Length: ", body_.size()),
        "Authorization: Bearer tok",
        "Content-Type: application/json",
        "Accept-Encoding: gzip",
        "Accept:",
        "Expect:",
    };
    for (const std::string& line : lines_) headers_ = curl_slist_append(headers_, line.c_str());
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &RawRequests::Collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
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
  std::vector<std::string> lines_;
  curl_slist* headers_ = nullptr;
  CURL* easy_ = nullptr;
};

// The floor for n threads: POSTs of the search body on n reused easy
// handles, each driven by a thread started for the batch.
class ParallelRawRequests {
 public:
  explicit ParallelRawRequests(int threads) {
    for (int i = 0; i < threads; ++i) handles_.push_back(std::make_unique<RawRequests>());
  }

  bool Run(int n) {
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::jthread> threads;
    for (const auto& handle : handles_) {
      threads.emplace_back([&, raw = handle.get()] {
        while (next.fetch_add(1, std::memory_order_relaxed) < n) {
          if (!raw->Run(1)) ok.store(false, std::memory_order_relaxed);
        }
      });
    }
    threads.clear();  // joins
    return ok.load();
  }

 private:
  std::vector<std::unique_ptr<RawRequests>> handles_;
};

// True when the floor and the plugin put the same bytes on the wire;
// otherwise the case is skipped, since the comparison would be unfair.
bool SameRequestOnTheWire(benchmark::State& state, QueryDataHandler* handler, RawRequests& raw) {
  Server()->KeepRequests(true);
  const bool raw_ok = raw.Run(1);
  const std::string raw_request = Server()->LastRequest();
  const Result<HostQueryResponse> response = handler->QueryData(*Context::Background(), BenchRequest(1));
  const std::string plugin_request = Server()->LastRequest();
  Server()->KeepRequests(false);
  if (!raw_ok || !response.ok() || raw_request != plugin_request) {
    state.SkipWithError(
        StrCat("the floor's request differs from the plugin's:\n", raw_request, "\n---\n", plugin_request).c_str());
    return false;
  }
  return true;
}

double QueriesRun(const benchmark::State& state, int per_iteration = kQueries) {
  return static_cast<double>(state.iterations() * per_iteration);
}

void Report(benchmark::State& state, const Stopwatch& plugin, const Stopwatch& raw, int64_t connections,
            int per_iteration = kQueries) {
  const double n = QueriesRun(state, per_iteration);
  state.counters["us_per_query"] = plugin.wall / n;
  state.counters["raw_us_per_query"] = raw.wall / n;
  state.counters["overhead_pct"] = (plugin.wall / raw.wall - 1) * 100;
  state.counters["cpu_overhead_pct"] = (plugin.cpu / raw.cpu - 1) * 100;
  state.counters["cpu_us_per_query"] = plugin.cpu / n;
  state.counters["conns_per_query"] = static_cast<double>(connections) / n;
  state.counters["faults_per_query"] = plugin.faults / n;
  state.counters["raw_faults_per_query"] = raw.faults / n;
}

void ReportParallelFloor(benchmark::State& state, const Stopwatch& plugin, const Stopwatch& parallel) {
  state.counters["par_raw_us_per_query"] = parallel.wall / QueriesRun(state);
  state.counters["par_overhead_pct"] = (plugin.wall / parallel.wall - 1) * 100;
  state.counters["par_cpu_overhead_pct"] = (plugin.cpu / parallel.cpu - 1) * 100;
}

void BM_OneQueryPerCall(benchmark::State& state) {
  std::shared_ptr<Instance> instance = NewBenchInstance(state, 1);
  if (instance == nullptr) return;
  QueryDataHandler* handler = instance->AsQueryDataHandler();
  const HostQueryRequest request = BenchRequest(1);
  RawRequests raw;
  if (!SameRequestOnTheWire(state, handler, raw)) return;
  Stopwatch plugin_time;
  Stopwatch raw_time;
  std::vector<double> plugin_calls;
  std::vector<double> raw_calls;
  const int64_t connections_before = Server()->Connections();
  bool ok = true;
  for (auto _ : state) {
    // One raw request, then one call, so that each pair sees the same load.
    for (int i = 0; i < kQueries; ++i) {
      double before = raw_time.wall;
      raw_time.Time([&] { ok = raw.Run(1) && ok; });
      raw_calls.push_back(raw_time.wall - before);
      before = plugin_time.wall;
      plugin_time.Time([&] { ok = AllAnswered(handler->QueryData(*Context::Background(), request), 1) && ok; });
      plugin_calls.push_back(plugin_time.wall - before);
    }
  }
  if (!ok) state.SkipWithError("a request failed");
  Report(state, plugin_time, raw_time, Server()->Connections() - connections_before);
  // Medians leave out the requests that the machine's other work delayed.
  const double plugin_median = Median(plugin_calls);
  const double raw_median = Median(raw_calls);
  state.counters["p50_us"] = plugin_median;
  state.counters["raw_p50_us"] = raw_median;
  state.counters["p50_overhead_pct"] = (plugin_median / raw_median - 1) * 100;
}

void BM_QueryData(benchmark::State& state) {
  std::shared_ptr<Instance> instance = NewBenchInstance(state, state.range(0));
  if (instance == nullptr) return;
  QueryDataHandler* handler = instance->AsQueryDataHandler();
  const HostQueryRequest request = BenchRequest(kQueries);
  const int limit = static_cast<int>(state.range(0));
  RawRequests raw;
  if (!SameRequestOnTheWire(state, handler, raw)) return;
  std::unique_ptr<ParallelRawRequests> parallel;
  if (limit > 1) parallel = std::make_unique<ParallelRawRequests>(limit);
  Stopwatch plugin_time;
  Stopwatch raw_time;
  Stopwatch parallel_time;
  int64_t connections = 0;
  bool ok = true;
  for (auto _ : state) {
    raw_time.Time([&] { ok = raw.Run(kQueries) && ok; });
    if (parallel != nullptr) parallel_time.Time([&] { ok = parallel->Run(kQueries) && ok; });
    const int64_t before = Server()->Connections();
    plugin_time.Time([&] { ok = AllAnswered(handler->QueryData(*Context::Background(), request), kQueries) && ok; });
    connections += Server()->Connections() - before;
  }
  if (!ok) state.SkipWithError("a request failed");
  Report(state, plugin_time, raw_time, connections);
  if (parallel != nullptr) ReportParallelFloor(state, plugin_time, parallel_time);
}

// The first query of a new instance: a new client, handle and connection,
// and buffers not yet touched, against a raw request on a new easy handle
// (so also a new connection). Both make their easy handle and its header
// list in the timed part, the plugin inside its first search, the floor
// just before its request; creating the instance (and the floor's body) is
// not timed.
void BM_ColdQuery(benchmark::State& state) {
  constexpr int kRounds = 200;
  const HostQueryRequest request = BenchRequest(1);
  Stopwatch plugin_time;
  Stopwatch raw_time;
  const int64_t connections_before = Server() == nullptr ? 0 : Server()->Connections();
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      {
        RawRequests raw(false);
        raw_time.Time([&] {
          raw.Open();
          ok = raw.Run(1) && ok;
        });
      }
      std::shared_ptr<Instance> instance = NewBenchInstance(state, 1);
      if (instance == nullptr) return;
      QueryDataHandler* handler = instance->AsQueryDataHandler();
      plugin_time.Time([&] { ok = AllAnswered(handler->QueryData(*Context::Background(), request), 1) && ok; });
    }
  }
  if (!ok) state.SkipWithError("a request failed");
  // Each round opens two connections, the floor's one included.
  Report(state, plugin_time, raw_time, (Server()->Connections() - connections_before) / 2, kRounds);
}

// Profiling off against profiling in the case's mode, batch by batch.
void BM_Profiling(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  std::shared_ptr<Instance> instance = NewBenchInstance(state, 1);
  if (instance == nullptr) return;
  QueryDataHandler* handler = instance->AsQueryDataHandler();
  const HostQueryRequest request = BenchRequest(1);
  // The endpoint, as profiling on starts it; idle, on a port of its own.
  static profiling::ProfilingServer* const endpoint = new profiling::ProfilingServer("");
  (void)endpoint->WaitListening(std::chrono::seconds(10));
  Stopwatch off_time;
  Stopwatch on_time;
  bool ok = true;
  const auto batch = [&](Stopwatch& watch) {
    watch.Time([&] {
      for (int i = 0; i < kQueries; ++i) {
        ok = AllAnswered(handler->QueryData(*Context::Background(), request), 1) && ok;
      }
    });
  };
  for (auto _ : state) {
    batch(off_time);
    if (mode >= 1) profiling::SetHeapSampleBytes(profiling::kDefaultHeapSampleBytes);
    std::unique_ptr<profiling::CpuProfileRecording> recording;
    if (mode == 2) {
      Result<std::unique_ptr<profiling::CpuProfileRecording>> started = profiling::CpuProfileRecording::Start();
      if (!started.ok()) {
        state.SkipWithError(started.error().message().c_str());
        return;
      }
      recording = std::move(*started);
    }
    batch(on_time);
    if (recording != nullptr) (void)recording->Stop();
    profiling::SetHeapSampleBytes(0);
  }
  if (!ok) state.SkipWithError("a request failed");
  const double n = QueriesRun(state);
  state.counters["us_per_query"] = on_time.wall / n;
  state.counters["off_us_per_query"] = off_time.wall / n;
  state.counters["cpu_us_per_query"] = on_time.cpu / n;
  state.counters["off_cpu_us_per_query"] = off_time.cpu / n;
  state.counters["prof_overhead_pct"] = (on_time.wall / off_time.wall - 1) * 100;
  state.counters["prof_cpu_overhead_pct"] = (on_time.cpu / off_time.cpu - 1) * 100;
}

BENCHMARK(BM_ColdQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneQueryPerCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_QueryData)
    ->ArgName("limit")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(8);
BENCHMARK(BM_Profiling)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
}  // namespace quarnix

BENCHMARK_MAIN();
