#include "bench/answers.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarnix {

namespace {

namespace fs = std::filesystem;

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace

Result<std::string> ReadBenchAnswer(const std::string& profile, int64_t rows, size_t padding) {
  const fs::path dir = EnvOr("QUARNIX_BENCH_DATA", std::string(QUARNIX_BINARY_DIR) + "/bench-data");
  const std::string gen =
      EnvOr("QUARNIX_GEN_ANSWER", std::string(QUARNIX_SOURCE_DIR) + "/../shared/bench/gen-answer");
  const std::string name = profile + "-" + std::to_string(rows) + ".json";
  const fs::path file = dir / name;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    fs::create_directories(dir, ec);
    const fs::path tmp = dir / (name + ".tmp");
    const std::string cmd = "python3 '" + gen + "' --profile " + profile + " --rows " +
                            std::to_string(rows) + " > '" + tmp.string() + "'";
    std::fprintf(stderr, "generating %s\n", file.c_str());
    if (std::system(cmd.c_str()) != 0 || !fs::exists(tmp, ec)) {
      fs::remove(tmp, ec);
      return Error::New("cannot generate " + file.string() + " with " + gen);
    }
    fs::rename(tmp, file, ec);
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return Error::New("cannot read " + file.string());
  std::string bytes;
  bytes.reserve(text.view().size() + padding);
  bytes.assign(text.view());
  return bytes;
}

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace quarnix
