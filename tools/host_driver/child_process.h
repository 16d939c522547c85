// ChildProcess runs a program as a child with pipes on its standard output
// and standard error, the way a host runs a plugin: the caller reads lines
// from the output with a bounded wait, every error line goes to a sink (and
// the last few are kept for error reports), and ending the child is bounded
// too: Wait with a time limit, then Kill by PID.
//
// The child is a Subprocess (base/subprocess.h): it gets exactly the
// environment given (no inheritance), its standard input is /dev/null, and it
// is killed when the thread that started it exits (PR_SET_PDEATHSIG), so a
// crashed driver leaves no plugin behind.
//
// Thread-safety: ReadLine and Wait must come from one thread at a time; the
// stderr sink runs on a reader thread of its own; RecentErrorLines and pid
// may be called from any thread.
#ifndef QUARNIX_TOOLS_HOST_DRIVER_CHILD_PROCESS_H_
#define QUARNIX_TOOLS_HOST_DRIVER_CHILD_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/subprocess.h"

namespace quarnix::driver {

class ChildProcess {
 public:
  using LineSink = std::function<void(std::string_view line)>;
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;   // NAME=VALUE entries, the whole environment
    LineSink stderr_sink;           // may be empty: lines are then only kept
  };

  // Starts the program. Fails when the pipes cannot be made or the program
  // cannot be executed (a missing file or a file that is not executable).
  static Result<std::unique_ptr<ChildProcess>> Start(const Options& options);

  // Kills the child (SIGKILL) if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return process_->pid(); }

  // The next line of the child's standard output, without its line end.
  // Fails when the deadline passes first ("timed out ...") or the output
  // ends first ("... closed its standard output").
  Result<std::string> ReadLine(Clock::time_point deadline);

  // From now on, every further output line goes to `sink` (or nowhere) on a
  // reader thread, so the child never blocks on a full pipe.
  void DrainOutput(LineSink sink);

  // Waits up to `timeout` for the child to end; its wait status, or nothing
  // when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Sends `signal` to the child's PID while it has not been reaped.
  void Kill(int signal);

  // The last error lines (at most 20), oldest first. With a wait, first
  // gives the error reader up to that long to reach the end of the stream,
  // so that the last words of a child that has exited are included.
  std::vector<std::string> RecentErrorLines(std::chrono::milliseconds wait_for_end = {}) const;

 private:
  ChildProcess() = default;
  void ReadErrors(LineSink sink);

  std::unique_ptr<Subprocess> process_;  // owns the pipes; outlives the readers
  int out_fd_ = -1;                      // process_'s
  int err_fd_ = -1;                      // process_'s
  std::string out_buffer_;               // output read but not yet returned as a line
  std::atomic<bool> stop_readers_{false};
  std::thread err_reader_;
  std::thread out_reader_;

  mutable Mutex mu_;
  mutable CondVar errors_ended_;
  std::deque<std::string> recent_errors_ GUARDED_BY(mu_);
  bool errors_done_ GUARDED_BY(mu_) = false;  // the error reader has stopped
};

}  // namespace quarnix::driver

#endif  // QUARNIX_TOOLS_HOST_DRIVER_CHILD_PROCESS_H_
