// PluginProcess starts the built plugin executable the way the host does
// (a Subprocess with exactly the given environment, pipes on standard
// output and standard error) and lets a test read what it writes, signal it
// and wait for its end. Every wait is bounded; the destructor kills a
// process that is still running, by its PID, and reaps it.
//
// Test helpers around it: temporary directories, free ports, and clients
// for the plugin's unix socket.
//
// Not thread-safe beyond what each method says; one test drives one object.
#ifndef QUARNIX_TESTS_E2E_PLUGIN_PROCESS_H_
#define QUARNIX_TESTS_E2E_PLUGIN_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/mutex.h"
#include "base/subprocess.h"

namespace quarnix::e2e {

using namespace std::chrono_literals;

// The executable under test, as built.
std::string PluginBinary();

// The environment every test starts from: the cookie variable only.
std::vector<std::string> HostEnv(std::vector<std::string> extra = {});

class PluginProcess {
 public:
  // Starts `binary` with `args` (after the program path) and exactly `env`.
  PluginProcess(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env,
                const std::string& work_dir = "");
  ~PluginProcess();

  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // The process ID, or -1 when it could not be started (Stderr() says why).
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // The first line on standard output (without its line feed), once it is
  // complete; nullopt when none came within `timeout`.
  std::optional<std::string> HandshakeLine(std::chrono::milliseconds timeout = 20s);
  // Waits until standard output holds at least `count` lines.
  bool WaitForStdoutLines(size_t count, std::chrono::milliseconds timeout);
  // Waits until standard error / output contains `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = 20s);
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = 20s);
  // Everything read so far.
  std::string Stdout();
  std::string Stderr();
  // The lines of standard error read so far.
  std::vector<std::string> StderrLines();

  // Whether descriptor `fd` of the process is still the standard error pipe
  // this object reads (false once the process has pointed it elsewhere, or
  // when it cannot be looked at).
  bool IsOriginalStderr(int fd);

  void Signal(int signo);
  // The raw wait status once the process has ended within `timeout`; by
  // then everything it wrote has been read.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 20s);
  // The exit status, or -1 when it ended by a signal or did not end in time.
  int ExitCode(std::chrono::milliseconds timeout = 20s);

 private:
  void ReadLoop(int fd, std::string* sink);
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  std::unique_ptr<Subprocess> process_;  // owns the pipes; outlives the readers
  std::optional<int> status_;
  Mutex mu_;
  CondVar changed_;
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  int open_pipes_ GUARDED_BY(mu_) = 2;  // readers not yet at the end
  std::thread out_reader_, err_reader_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The fields of a handshake line.
std::vector<std::string> SplitFields(const std::string& line);

// A channel to the plugin's unix socket, without TLS. With
// `own_connection`, its connection is not shared with other channels to the
// same path (as it is by default).
std::shared_ptr<grpc::Channel> UnixChannel(const std::string& path, bool own_connection = false);

// Whether `path` names a unix-domain socket.
bool IsSocket(const std::string& path);

// A context whose deadline is `timeout` from now.
std::unique_ptr<grpc::ClientContext> Deadline(std::chrono::milliseconds timeout = 10s);

// Reads the whole file; empty when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace quarnix::e2e

#endif  // QUARNIX_TESTS_E2E_PLUGIN_PROCESS_H_
