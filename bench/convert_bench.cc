// Answer-to-frame conversion against its floor, the simdjson parse of the
// same bytes, measured in the same run.
//
// BM_Convert/<profile>/<rows>/<mode> converts the answer that gen-answer makes
// for the profile (logs, narrow, wide) and row count (10k, 100k, 1M) from its
// bytes to a frame: DecodeQueryResponse, then metricsFrame. <mode> is warm
// (parsers come from a pool with the production budget, as in a long-running
// plugin; an answer too big for the budget still gets a fresh parser, shown by
// pooled=0) or cold (a fresh parser, so fresh memory pages, every time).
// Frames are always new. Every iteration also parses the same bytes with simdjson
// alone (outside the timed region) in the same mode, and both are timed on the
// thread's CPU clock, so the two see the same machine load. Counters:
//   answer_MB          size of the answer
//   parse_ms           median time of the parse-only floor
//   convert_ms         median time of the conversion
//   convert_MBps       answer megabytes converted per second
//   x_parse            convert_ms / parse_ms (goal: at most 2 for logs/100000)
//   frame_per_answer   bytes held by the frame's columns / answer bytes
//                      (goal: at most 1)
//   faults             minor page faults per conversion (fresh memory pages)
//   pooled             1 when the pool kept the parser between iterations
//
// BM_Read/<profile>/<rows> times the road a query takes for answers of the
// usual form instead: ReadMetricsFrame straight from the body (a page-backed
// buffer as the client receives it) into the frame, against the same floor
// (warm), with the same counters but `pooled`.
//
// BM_Shape/<profile>/100000/<format> times the other formats against the
// table in the same run: the direct reader alone (table_ms), then the direct
// reader noting null cells and the logs frame or the time-series frames
// (shaped_ms); x_table is their ratio and frames the frames made.
//
// Answers come from bench/answers.h (generated once, then cached on disk).
// Select cases with --benchmark_filter (e.g. 'logs/100000/'); the 1M-row
// answers take up to 700 MB each on disk and a few GB of memory while they
// are converted.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/json_parser_pool.h"
#include "bench/answers.h"
#include "frames/frame.h"
#include "pkg/plugin/client/query_response.h"
#include "pkg/plugin/fields/answer_reader.h"
#include "pkg/plugin/fields/logs_frame.h"
#include "pkg/plugin/fields/metrics_frame.h"
#include "pkg/plugin/fields/series_frame.h"

namespace quarnix {
namespace {

// The answer's bytes with spare room after them, so they are parsed in place.
// The last answer read is kept (the cases of one answer run one after the
// other). Null with `why` set when it cannot be had.
const std::string* LoadAnswer(const std::string& profile, int64_t rows, std::string& why) {
  static std::string key;
  static Result<std::string> answer = Error::New("no answer read yet");
  const std::string want = profile + "-" + std::to_string(rows);
  if (key != want) {
    answer = Error::New("released");
    answer = ReadBenchAnswer(profile, rows, kJsonPadding);
    key = want;
  }
  if (!answer.ok()) {
    why = answer.error().message();
    return nullptr;
  }
  return &*answer;
}

// The memory held by the frame's columns. Every buffer is sized exactly before
// the rows are appended, so what is filled is what is allocated.
size_t FrameBytes(const Frame& frame) {
  size_t bytes = 0;
  for (const auto& field : frame.fields()) {
    bytes += field->FixedBytes().size() + field->TextBytes().size() + field->Offsets().size_bytes() +
             field->Validity().size() + field->name().size();
  }
  return bytes;
}

long MinorFaults() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The floor: one simdjson DOM parse of the bytes, in place (they are padded).
// Cold runs parse with a fresh parser, as a fresh process would.
double ParseSeconds(simdjson::dom::parser& warm, const std::string& bytes, bool cold, bool& ok) {
  std::unique_ptr<simdjson::dom::parser> fresh;
  const double start = ThreadCpuSeconds();
  if (cold) fresh = std::make_unique<simdjson::dom::parser>();
  simdjson::dom::element root;
  ok = (cold ? *fresh : warm).parse(bytes.data(), bytes.size(), false).get(root) == simdjson::SUCCESS;
  fresh.reset();
  return ThreadCpuSeconds() - start;
}

// The counters that both kinds of case report (see the top of the file).
void ReportCounters(benchmark::State& state, size_t answer_size, const std::vector<double>& parse_times,
                    const std::vector<double>& convert_times, size_t frame_bytes, long faults) {
  const double parse_seconds = Median(parse_times);
  const double convert_seconds = Median(convert_times);
  const double answer_bytes = static_cast<double>(answer_size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer_size));
  state.counters["answer_MB"] = answer_bytes / 1e6;
  state.counters["parse_ms"] = parse_seconds * 1e3;
  state.counters["convert_ms"] = convert_seconds * 1e3;
  state.counters["convert_MBps"] = answer_bytes / convert_seconds / 1e6;
  state.counters["x_parse"] = convert_seconds / parse_seconds;
  state.counters["frame_per_answer"] = static_cast<double>(frame_bytes) / answer_bytes;
  state.counters["faults"] = static_cast<double>(faults) / static_cast<double>(convert_times.size());
}

// Each iteration times, on this thread's CPU clock, first the parse-only
// floor (outside the benchmark's timed region) and then the conversion of the
// same bytes, so both see the same machine load; the counters compare the
// medians.
void BM_Convert(benchmark::State& state, std::string profile, int64_t rows, bool cold) {
  std::string why;
  const std::string* answer = LoadAnswer(profile, rows, why);
  if (answer == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  JsonParserPool pool(cold ? 0 : JsonParserPool::kDefaultBudgetBytes);
  simdjson::dom::parser floor_parser;
  if (!cold) {
    // Warm means a process that has converted such an answer before.
    bool parsed = false;
    ParseSeconds(floor_parser, *answer, false, parsed);
    {
      Result<QueryResponse> response = DecodeQueryResponse(*answer, pool);
      if (response.ok()) (void)metricsFrame("metrics", *response, "A");
    }
    // An answer too big for the pool's budget is parsed by a fresh parser
    // every time; the floor then does the same.
    cold = pool.IdleParsers() == 0;
  }
  std::vector<double> parse_times, convert_times;
  size_t frame_bytes = 0;
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bool parsed = false;
    parse_times.push_back(ParseSeconds(floor_parser, *answer, cold, parsed));
    std::string body;
    body.reserve(answer->size() + kJsonPadding);
    body.assign(*answer);
    state.ResumeTiming();

    const long faults_before = MinorFaults();
    const double start = ThreadCpuSeconds();
    Result<QueryResponse> response = DecodeQueryResponse(std::move(body), pool);
    Result<std::unique_ptr<Frame>> frame = response.ok() ? metricsFrame("metrics", *response, "A") : response.error();
    convert_times.push_back(ThreadCpuSeconds() - start);
    faults += MinorFaults() - faults_before;

    state.PauseTiming();
    if (!parsed || !frame.ok()) {
      state.SkipWithError(frame.ok() ? "parse failed" : frame.error().message().c_str());
      break;
    }
    frame_bytes = FrameBytes(**frame);
    frame = Error::New("released");
    response = Error::New("released");  // the parser goes back to the pool
    state.ResumeTiming();
  }
  if (convert_times.empty()) return;
  ReportCounters(state, answer->size(), parse_times, convert_times, frame_bytes, faults);
  state.counters["pooled"] = pool.IdleParsers() > 0 ? 1 : 0;
}

void BM_Read(benchmark::State& state, std::string profile, int64_t rows) {
  std::string why;
  const std::string* answer = LoadAnswer(profile, rows, why);
  if (answer == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  simdjson::dom::parser floor_parser;
  bool parsed = false;
  ParseSeconds(floor_parser, *answer, false, parsed);
  std::vector<double> parse_times, read_times;
  size_t frame_bytes = 0;
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    parse_times.push_back(ParseSeconds(floor_parser, *answer, false, parsed));
    PageVector<char> body;
    body.reserve(answer->size() + kJsonPadding);
    body.append(answer->data(), answer->size());
    state.ResumeTiming();

    const long faults_before = MinorFaults();
    const double start = ThreadCpuSeconds();
    Result<std::unique_ptr<Frame>> frame = ReadMetricsFrame("metrics", body, "A");
    read_times.push_back(ThreadCpuSeconds() - start);
    faults += MinorFaults() - faults_before;

    state.PauseTiming();
    if (!parsed || !frame.ok() || *frame == nullptr) {
      state.SkipWithError(!frame.ok() ? frame.error().message().c_str() : "parse failed or the reader declined");
      break;
    }
    frame_bytes = FrameBytes(**frame);
    frame = Error::New("released");
    state.ResumeTiming();
  }
  if (read_times.empty()) return;
  ReportCounters(state, answer->size(), parse_times, read_times, frame_bytes, faults);
}

// The other formats against the table, on this thread's CPU clock in the
// same iteration: "table_ms" the direct reader alone (the table format),
// "shaped_ms" the direct reader noting null cells and then the logs frame or
// the time-series frames; "x_table" their ratio.
void BM_Shape(benchmark::State& state, std::string profile, int64_t rows, std::string format) {
  std::string why;
  const std::string* answer = LoadAnswer(profile, rows, why);
  if (answer == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  const auto padded = [&] {
    PageVector<char> body;
    body.reserve(answer->size() + kJsonPadding);
    body.append(answer->data(), answer->size());
    return body;
  };
  std::vector<double> table_times, shaped_times;
  size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PageVector<char> table_body = padded();
    PageVector<char> shaped_body = padded();
    state.ResumeTiming();

    double start = ThreadCpuSeconds();
    Result<std::unique_ptr<Frame>> table = ReadMetricsFrame("metrics", table_body, "A");
    table_times.push_back(ThreadCpuSeconds() - start);

    start = ThreadCpuSeconds();
    NullCells nulls;
    Result<std::unique_ptr<Frame>> read = ReadMetricsFrame("metrics", shaped_body, "A", &nulls);
    if (!read.ok() || *read == nullptr) {
      state.SkipWithError("the direct reader failed or declined");
      break;
    }
    if (format == "logs") {
      Result<std::unique_ptr<Frame>> logs = LogsFrame("logs", std::move(*read), nulls, {}, "q");
      frames = logs.ok() ? 1 : 0;
    } else {
      Result<std::vector<std::unique_ptr<Frame>>> series = SeriesFrames(**read, nulls, "q");
      frames = series.ok() ? series->size() : 0;
    }
    shaped_times.push_back(ThreadCpuSeconds() - start);
  }
  if (table_times.empty()) return;
  state.counters["table_ms"] = Median(table_times) * 1e3;
  state.counters["shaped_ms"] = Median(shaped_times) * 1e3;
  state.counters["x_table"] = Median(shaped_times) / Median(table_times);
  state.counters["frames"] = static_cast<double>(frames);
}

int RegisterAll() {
  for (const auto& [profile, format] :
       {std::pair<const char*, const char*>{"logs", "logs"}, {"logs", "time_series"}, {"narrow", "time_series"}}) {
    const std::string name = std::string("BM_Shape/") + profile + "/100000/" + format;
    benchmark::RegisterBenchmark(name.c_str(), BM_Shape, profile, 100000, format)->Unit(benchmark::kMillisecond);
  }
  for (const char* profile : {"logs", "narrow", "wide"}) {
    for (int64_t rows : {10000, 100000, 1000000}) {
      for (bool cold : {false, true}) {
        const std::string suffix = std::string(profile) + "/" + std::to_string(rows) + (cold ? "/cold" : "/warm");
        benchmark::RegisterBenchmark(("BM_Convert/" + suffix).c_str(), BM_Convert, profile, rows, cold)
            ->Unit(benchmark::kMillisecond);
      }
      const std::string suffix = std::string(profile) + "/" + std::to_string(rows);
      benchmark::RegisterBenchmark(("BM_Read/" + suffix).c_str(), BM_Read, profile, rows)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}

const int kRegistered = RegisterAll();

}  // namespace
}  // namespace quarnix

BENCHMARK_MAIN();
