// Search answers for benchmarks, made by gen-answer and cached on disk.
//
// An answer is generated once into a cache directory: $QUARNIX_BENCH_DATA,
// or bench-data in the build directory. The generator is
// $QUARNIX_GEN_ANSWER, or ../shared/bench/gen-answer beside the source tree.
// Files are named <profile>-<rows>.json. Also a thread CPU clock, so that a
// benchmark can compare itself with its floor without the busy machine's
// scheduling in the figures.
//
// Not thread-safe: call from the benchmark's main thread.
#ifndef QUARNIX_BENCH_ANSWERS_H_
#define QUARNIX_BENCH_ANSWERS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "bench/keepalive_server.h"

namespace quarnix {

// The answer's bytes, with `padding` bytes of spare capacity after them (so
// that a parser can read them in place).
Result<std::string> ReadBenchAnswer(const std::string& profile, int64_t rows, size_t padding);

// A keep-alive stand-in on 127.0.0.1 answering every request with that
// answer.
Result<std::unique_ptr<KeepAliveServer>> ServeBenchAnswer(const std::string& profile, int64_t rows);

// CPU seconds used by the calling thread (user and system, page faults included).
double ThreadCpuSeconds();

}  // namespace quarnix

#endif  // QUARNIX_BENCH_ANSWERS_H_
