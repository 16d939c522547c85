/*
 * Looks for a benchmark answer on disk, runs a Python generator when the file is missing, and
 * returns the bytes or starts a local server with them. The generator's output is held in memory
 * and reaches the cache only after a successful exit.
 */
#include "bench/answers.h"

#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/subprocess.h"

namespace quarnix {

namespace {

namespace fs = std::filesystem;

// Bounds the generation of one answer file; the largest take a minute or two.
constexpr std::chrono::minutes kGenerateTimeLimit{30};

std::string EnvOr(const char* name, const std::string& fallback) {
  // A variable set to nothing counts as unset.
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace

Result<std::string> ReadBenchAnswer(const std::string& profile, int64_t rows, size_t padding) {
  const fs::path dir = EnvOr("QUARNIX_BENCH_DATA", std::string(QUARNIX_BINARY_DIR) + "/bench-data");
  const std::string gen = EnvOr("QUARNIX_GEN_ANSWER", std::string(QUARNIX_SOURCE_DIR) + "/../shared/bench/gen-answer");
  const std::string name = profile + "-" + std::to_string(rows) + ".json";
  const fs::path file = dir / name;
  std::error_code ec;
  // An existing file is used as it is; after a change to the generator, delete it to get a new
  // one.
  if (!fs::exists(file, ec)) {
    fs::create_directories(dir, ec);
    // Written under another name and then renamed within the same directory, so an interrupted
    // write leaves no partial file under the final name.
    const fs::path tmp = dir / (name + ".tmp");
    std::fprintf(stderr, "generating %s\n", file.c_str());
    Result<std::string> python = LookPath("python3");
    if (!python.ok()) return python.error();
    Subprocess::Options options;
    options.argv = {*python, gen, "--profile", profile, "--rows", std::to_string(rows)};
    options.stdout_to = Subprocess::Output::kPipe;
    options.stderr_to = Subprocess::Output::kInherit;
    Result<ProcessOutput> run = RunProcess(options, kGenerateTimeLimit);
    if (!run.ok()) return run.error();
    // WIFEXITED is false for a process killed by a signal, so that counts as failure too.
    if (!run->status || !WIFEXITED(*run->status) || WEXITSTATUS(*run->status) != 0) {
      return Error::New("cannot generate " + file.string() + " with " + gen);
    }
    if (Error e = WriteFile(tmp.string(), run->out)) return e;
    fs::rename(tmp, file, ec);
  }
  Result<std::string> bytes = ReadFile(file.string());
  if (!bytes.ok()) return Error::New("cannot read " + file.string());
  // Raises only the capacity; size() remains the answer's length.
  bytes->reserve(bytes->size() + padding);
  return bytes;
}

double ThreadCpuSeconds() {
  timespec t;
  // Counts this thread alone, so work done on other threads does not show in the figure.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Result<std::unique_ptr<KeepAliveServer>> ServeBenchAnswer(const std::string& profile, int64_t rows) {
  Result<std::string> answer = ReadBenchAnswer(profile, rows, 0);
  if (!answer.ok()) return answer.error();
  return KeepAliveServer::Start(*answer);
}

}  // namespace quarnix
