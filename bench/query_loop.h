// What the query-path benchmarks share: the local keep-alive stand-in with
// its small answer (two columns, two rows), a data-source instance on it,
// the one-query request of a panel, the CPU time of the process, and
// medians.
#ifndef QUARNIX_BENCH_QUERY_LOOP_H_
#define QUARNIX_BENCH_QUERY_LOOP_H_

#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>
#include <vector>

#include "bench/keepalive_server.h"
#include "host/instance.h"
#include "host/records.h"

namespace quarnix::bench {

inline constexpr std::string_view kQueryText = "from t select host, hits";
inline constexpr std::string_view kAnswer =
    R"({"object":{"metadata":[{"type":"str","name":"host","index":0},)"
    R"({"type":"int8","name":"hits","index":1}],"d":[["web-1",3],["web-2",5]]}})";

// The stand-in, started on first use; null when it could not start.
KeepAliveServer* Server();

// One instance on the stand-in with the given limit; null (the case
// skipped) when it cannot be made.
std::shared_ptr<Instance> NewBenchInstance(benchmark::State& state, int64_t limit);
// The same on another server (null: the case skipped).
std::shared_ptr<Instance> NewBenchInstance(benchmark::State& state, int64_t limit, const KeepAliveServer* server);

// A request of `queries` queries of kQueryText.
HostQueryRequest BenchRequest(int queries);

// Every one of `queries` queries answered with a frame.
bool AllAnswered(const Result<HostQueryResponse>& response, size_t queries);

// CPU time of the whole process (all threads, the stand-in's included).
double ProcessCpuMicros();

double Median(std::vector<double> v);

}  // namespace quarnix::bench

#endif  // QUARNIX_BENCH_QUERY_LOOP_H_
