/*
 * Hands bytes to a Node.js script through a temporary file and returns what the script printed. A
 * failure on the way is recorded with ADD_FAILURE, which does not stop the test, and yields the
 * empty text, so a caller goes on with "" and must cope with it. Once the temporary file exists,
 * each way out removes it.
 */
#include "base/testing/node_oracle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/subprocess.h"

namespace quarnix::testing {

namespace {

// Bounds one run of a decoder; each reads one small file.
constexpr std::chrono::minutes kOracleTimeLimit{5};

}  // namespace

std::string RunNodeOracle(std::string_view script, std::string_view bytes) {
  const char* source = std::getenv("QUARNIX_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "QUARNIX_SOURCE_DIR is not set (ctest sets it)";
    return "";
  }
  char path[] = "/tmp/quarnix-oracle-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return "";
  }
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  Result<std::string> node = LookPath("node");
  if (!written || !node.ok()) {
    ADD_FAILURE() << "could not hand the bytes to " << script << ": "
                  << (written ? node.error().message() : "write failed");
    unlink(path);
    return "";
  }
  Subprocess::Options options;
  options.argv = {*node, std::string(source) + "/" + std::string(script), path};
  options.stdout_to = Subprocess::Output::kPipe;
  // Error output shares the pipe, so that the failure message built from run->out below can show
  // what the script complained about.
  options.stderr_to = Subprocess::Output::kToStdout;
  Result<ProcessOutput> run = RunProcess(options, kOracleTimeLimit);
  unlink(path);
  if (!run.ok()) {
    ADD_FAILURE() << script << " could not start: " << run.error().message();
    return "";
  }
  // An absent status means the time limit ended the run. WIFEXITED comes before WEXITSTATUS, which
  // has a meaning only after a normal exit.
  if (!run->status || !WIFEXITED(*run->status) || WEXITSTATUS(*run->status) != 0) {
    ADD_FAILURE() << script << " failed ("
                  << (run->status ? DescribeWaitStatus(*run->status) : std::string("it did not end in time"))
                  << "): " << run->out;
    return "";
  }
  return std::move(run->out);
}

}  // namespace quarnix::testing
