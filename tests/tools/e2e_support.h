// Helpers for the tools' end-to-end tests: running a program to its end with
// a bounded wait, and running quarn-stub for the length of a test.
//
// Every process is started by the test, reached only on 127.0.0.1, and ended
// by its own PID. Not thread-safe: one test thread uses them.
#ifndef QUARNIX_TESTS_TOOLS_E2E_SUPPORT_H_
#define QUARNIX_TESTS_TOOLS_E2E_SUPPORT_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "tools/host_driver/child_process.h"

namespace quarnix::e2e {

struct Finished {
  bool exited = false;   // false: killed after the time limit
  int exit_status = -1;  // when exited normally
  std::string out;
  std::string err;
};

// Runs argv with exactly `env` until it ends, killing it after `limit`.
Finished RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  std::chrono::seconds limit = std::chrono::seconds(60));

// The environment a test gives the programs it runs: PATH only, plus `extra`.
std::vector<std::string> TestEnvironment(const std::vector<std::string>& extra = {});

// quarn-stub started with `args` on a free port; killed when destroyed.
class RunningStub {
 public:
  static std::unique_ptr<RunningStub> Start(const std::vector<std::string>& args,
                                            const std::vector<std::string>& env = TestEnvironment());
  int port() const { return port_; }
  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT/"
  driver::ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<driver::ChildProcess> process_;
  int port_ = 0;
  std::string url_;
};

// Paths fixed by the build.
std::string StubPath();
std::string HostPath();
std::string PluginPath();
std::string SourceDir();
std::string BinaryDir();

// A fresh directory under the test temporary directory.
std::string MakeTempDir(const std::string& name);

}  // namespace quarnix::e2e

#endif  // QUARNIX_TESTS_TOOLS_E2E_SUPPORT_H_
