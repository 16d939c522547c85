/*
 * Gives benchmarks a query path to run and the figures to judge it by. One server is started on
 * first use and shared; an Instance is built from settings that point at its URL, and fixed
 * requests are sent through that. Setup failures travel as null: a null server becomes a skipped
 * case and a null instance, so callers must test the instance before using it.
 */
#include "bench/query_loop.h"

#include <sys/resource.h>

#include <algorithm>

#include "base/context.h"
#include "base/strings.h"
#include "pkg/plugin/datasource/datasource.h"

namespace quarnix::bench {

KeepAliveServer* Server() {
  // The static's initializer runs once even when threads race here, and a failed start is kept as
  // null, not retried.
  static const std::unique_ptr<KeepAliveServer> kServer = [] {
    Result<std::unique_ptr<KeepAliveServer>> started = KeepAliveServer::Start(kAnswer);
    return started.ok() ? std::move(started).value() : nullptr;
  }();
  return kServer.get();
}

std::shared_ptr<Instance> NewBenchInstance(benchmark::State& state, int64_t limit) {
  return NewBenchInstance(state, limit, Server());
}

std::shared_ptr<Instance> NewBenchInstance(benchmark::State& state, int64_t limit, const KeepAliveServer* server) {
  if (server == nullptr) {
    state.SkipWithError("the stand-in server did not start");
    return nullptr;
  }
  InstanceSettings settings;
  // The URL goes into the JSON unescaped, so it must hold no quote or backslash; limit is written
  // bare, as a number.
  settings.jsonData = StrCat(R"({"endpoint":")", server->Url(), R"(","pragma":"dash","maxConcurrency":)", limit,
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
    // Milliseconds times 1,000,000 give nanoseconds; the two ends lie 60,000 ms, one minute,
    // apart.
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

double ProcessCpuMicros() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // Both parts are brought to microseconds: 2 s and 500 us give 2,000,500.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  // Only the middle element needs its sorted place. An even count yields the upper middle: {4, 1,
  // 3, 2} gives 3.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace quarnix::bench
