/*
 * Runs the programs under test in two ways: to their end with both output streams captured, or as
 * a stub server that lives as long as the object handed back. Failures to start and timeouts are
 * recorded as gtest failures, but control still returns, so callers have to check the stub pointer
 * for null and the exit status for the value they expect. Programs get just the environment passed
 * in, not the test's own.
 */
#include "tests/tools/e2e_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

namespace quarnix::e2e {

Finished RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::chrono::seconds limit) {
  Finished result;
  Subprocess::Options options;
  options.argv = argv;
  options.env = env;
  options.stdout_to = Subprocess::Output::kPipe;
  options.stderr_to = Subprocess::Output::kPipe;
  Result<ProcessOutput> run = RunProcess(options, limit);
  if (!run.ok()) {
    ADD_FAILURE() << run.error().message();
    return result;
  }
  result.out = std::move(run->out);
  result.err = std::move(run->err);
  // A program ended by a signal has a status but no exit code, so it keeps `exited` false and
  // `exit_status` -1, which matches neither 0 nor 1 in a caller's check.
  if (run->status && WIFEXITED(*run->status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(*run->status);
  }
  if (!run->status) ADD_FAILURE() << argv[0] << " did not end within " << limit.count() << " s";
  return result;
}

std::vector<std::string> TestEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::unique_ptr<RunningStub> RunningStub::Start(const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
  driver::ChildProcess::Options options;
  options.argv = {StubPath(), "--port", "0"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env;
  auto child = driver::ChildProcess::Start(options);
  if (!child.ok()) {
    ADD_FAILURE() << child.error().message();
    return nullptr;
  }
  // Port 0 leaves the choice of port to the system, so the address is unknown until the stub
  // prints it. The first line therefore also serves as the sign that it is ready.
  auto line = (*child)->ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!line.ok()) {
    ADD_FAILURE() << "quarn-stub did not start: " << line.error().message();
    return nullptr;
  }
  std::unique_ptr<RunningStub> stub(new RunningStub());
  stub->process_ = std::move(child).value();
  const std::string prefix = "listening on ";
  if (line->rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "unexpected first line: " << *line;
    return nullptr;
  }
  stub->url_ = line->substr(prefix.size());
  size_t colon = stub->url_.rfind(':');
  stub->port_ = std::atoi(stub->url_.c_str() + colon + 1);
  stub->process_->DrainOutput(nullptr);
  return stub;
}

std::string StubPath() { return QUARN_STUB_PATH; }
std::string HostPath() { return QUARNIX_HOST_PATH; }
std::string PluginPath() { return QUARNIX_PLUGIN_PATH; }
std::string SourceDir() { return QUARNIX_TEST_SOURCE_DIR; }
std::string BinaryDir() { return QUARNIX_TEST_BINARY_DIR; }

std::string MakeTempDir(const std::string& name) {
  // The PID keeps test processes running side by side apart. Within one process the same name
  // gives the same directory, emptied again, so a second call deletes what the first user left
  // there.
  std::string dir = testing::TempDir() + "quarnix-tools-" + std::to_string(getpid()) + "-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace quarnix::e2e
