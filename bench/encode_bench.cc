// Arrow encoding of frames against its floor, a plain memcpy of the same
// number of bytes.
//
// Frames are converted once (DecodeQueryResponse + metricsFrame, not timed)
// from answers made by gen-answer: logs with 100k and 1M rows, wide with
// 100k rows. Cases:
//   BM_Encode/<profile>/<rows>/cold   EncodeFrameInto a fresh output buffer
//                                     (fresh pages from the kernel)
//   BM_Encode/<profile>/<rows>/warm   EncodeFrameInto one reused buffer
//   BM_Memcpy/<profile>/<rows>/<mode> memcpy of the file's size, into a fresh
//                                     (cold) or reused (warm) buffer
// Each Encode case reports:
//   bytes_per_second   file bytes written per second
//   x_memcpy           encode time / memcpy time of the same size and mode,
//                      measured in the same process (goal: <= 2); both are
//                      thread CPU times (page faults included), so that a
//                      busy machine's scheduling does not skew the ratio
//   file_per_frame     file bytes / bytes of the frame's columns
//
// Answers come from bench/answers.h (generated once, then cached). Select
// cases with --benchmark_filter (e.g. 'logs/100000').
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/answers.h"
#include "frames/arrow.h"
#include "frames/frame.h"
#include "pkg/plugin/client/query_response.h"
#include "pkg/plugin/fields/metrics_frame.h"

namespace quarnix {
namespace {

// The frame of one answer, converted once per process.
const Frame* LoadFrame(const std::string& profile, int64_t rows, std::string& why) {
  static std::map<std::string, std::unique_ptr<Frame>> cache;
  const std::string key = profile + "/" + std::to_string(rows);
  if (auto it = cache.find(key); it != cache.end()) return it->second.get();
  Result<std::string> body = ReadBenchAnswer(profile, rows, kJsonPadding);
  if (!body.ok()) {
    why = body.error().message();
    return nullptr;
  }
  Result<QueryResponse> response = DecodeQueryResponse(std::move(body).value());
  if (!response.ok()) {
    why = response.error().message();
    return nullptr;
  }
  Result<std::unique_ptr<Frame>> frame = metricsFrame("metrics", *response, "A");
  if (!frame.ok()) {
    why = frame.error().message();
    return nullptr;
  }
  return (cache[key] = std::move(frame).value()).get();
}

size_t ColumnBytes(const Frame& frame) {
  size_t bytes = 0;
  for (const auto& f : frame.fields()) {
    bytes +=
        f->FixedBytes().size() + f->TextBytes().size() + f->Offsets().size() * sizeof(int32_t) + f->Validity().size();
  }
  return bytes;
}

// One memcpy of `src` into a fresh buffer (cold) or into `reused` (warm).
void CopyOnce(const std::string& src, bool cold, std::unique_ptr<char[]>& reused) {
  std::unique_ptr<char[]> fresh(cold ? new char[src.size()] : nullptr);
  char* dst = cold ? fresh.get() : reused.get();
  std::memcpy(dst, src.data(), src.size());
  benchmark::DoNotOptimize(dst);
  benchmark::ClobberMemory();
}

// Median time of the memcpy floor over a few runs, in seconds.
double MemcpyFloorSeconds(const std::string& src, bool cold) {
  std::unique_ptr<char[]> reused(new char[src.size()]);
  CopyOnce(src, false, reused);
  const int runs = src.size() > (size_t{64} << 20) ? 5 : 21;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = ThreadCpuSeconds();
    CopyOnce(src, cold, reused);
    times.push_back(ThreadCpuSeconds() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void BM_Encode(benchmark::State& state, std::string profile, int64_t rows, bool cold) {
  std::string why;
  const Frame* frame = LoadFrame(profile, rows, why);
  if (frame == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::string reused;
  (void)EncodeFrameInto(*frame, reused);  // warm: the buffer has its pages
  double seconds = 0;
  size_t file_size = 0;
  for (auto _ : state) {
    std::string fresh;
    std::string& out = cold ? fresh : reused;
    const double start = ThreadCpuSeconds();
    Error err = EncodeFrameInto(*frame, out);
    benchmark::DoNotOptimize(out.data());
    seconds += ThreadCpuSeconds() - start;
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    file_size = out.size();
    state.PauseTiming();
    fresh = std::string();  // the fresh buffer is released outside the timing
    state.ResumeTiming();
  }
  if (state.iterations() == 0 || file_size == 0) return;
  std::string file;
  (void)EncodeFrameInto(*frame, file);
  const double per_run = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
  state.counters["x_memcpy"] = per_run / MemcpyFloorSeconds(file, cold);
  state.counters["file_per_frame"] = static_cast<double>(file_size) / static_cast<double>(ColumnBytes(*frame));
}

void BM_Memcpy(benchmark::State& state, std::string profile, int64_t rows, bool cold) {
  std::string why;
  const Frame* frame = LoadFrame(profile, rows, why);
  if (frame == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::string src;
  if (Error err = EncodeFrameInto(*frame, src)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  std::unique_ptr<char[]> reused(new char[src.size()]);
  CopyOnce(src, false, reused);  // warm: the buffer has its pages
  for (auto _ : state) CopyOnce(src, cold, reused);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

int RegisterAll() {
  // Large blocks always come from fresh mappings, so a "cold" buffer really
  // is cold (the allocator would otherwise keep freed blocks around).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::pair<const char*, int64_t> cases[] = {{"logs", 100000}, {"logs", 1000000}, {"wide", 100000}};
  for (const auto& [profile, rows] : cases) {
    for (bool cold : {true, false}) {
      const std::string suffix = std::string(profile) + "/" + std::to_string(rows) + (cold ? "/cold" : "/warm");
      const int iterations = rows >= 1000000 ? 4 : 20;
      benchmark::RegisterBenchmark(("BM_Encode/" + suffix).c_str(), BM_Encode, profile, rows, cold)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
      benchmark::RegisterBenchmark(("BM_Memcpy/" + suffix).c_str(), BM_Memcpy, profile, rows, cold)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
    }
  }
  return 0;
}

const int kRegistered = RegisterAll();

}  // namespace
}  // namespace quarnix

BENCHMARK_MAIN();
