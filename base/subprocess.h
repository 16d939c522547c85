// Subprocess starts a program as a child process, without a shell: the
// argument vector is passed to execve as it is. The child's standard input
// is /dev/null; its standard output and standard error are each a pipe the
// parent reads, the parent's own stream, or (standard error only) the same
// pipe as standard output. It starts with the default disposition of SIGPIPE
// and an empty signal mask, whatever the parent ignores or blocks.
//
// Starting is safe in a multithreaded process: everything the child needs is
// prepared before fork, and between fork and exec the child makes only
// async-signal-safe calls. A program that cannot be executed is a start
// failure, not a child that exits with 127.
//
// Every wait is bounded: Wait takes a time limit, RunProcess a deadline for
// the whole run, and the destructor kills a child that still runs (SIGKILL,
// by its PID) and reaps it.
//
// Thread-safety: a Subprocess is used by one thread at a time; RunProcess and
// LookPath are thread-safe.
#ifndef QUARNIX_BASE_SUBPROCESS_H_
#define QUARNIX_BASE_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quarnix {

class Subprocess {
 public:
  enum class Output {
    kInherit,   // the parent's own stream
    kPipe,      // a pipe; the parent reads its other end
    kToStdout,  // for standard error only: the standard output's pipe or stream
  };

  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path (see LookPath)
    // NAME=VALUE entries, the child's whole environment; none: the parent's.
    std::optional<std::vector<std::string>> env;
    std::string work_dir;  // empty: the parent's
    Output stdout_to = Output::kPipe;
    Output stderr_to = Output::kInherit;
    // Killed (SIGKILL) when the thread that started it ends, so that a
    // parent that dies leaves no child behind (PR_SET_PDEATHSIG).
    bool end_with_parent = false;
  };

  // Starts the program. Fails with "start <argv[0]>: <reason>", with errno
  // kept, when a pipe or the process cannot be made or the program cannot
  // be executed (a missing file, a file that is not executable).
  static Result<std::unique_ptr<Subprocess>> Start(const Options& options);

  // Kills the child (SIGKILL) when it has not been reaped, reaps it (waiting
  // up to kReapTimeout) and closes the pipes.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  static constexpr std::chrono::seconds kReapTimeout{10};

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes, or -1; owned by this object.
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Waits up to `timeout` for the child to end: its wait status, or nothing
  // when it still runs. Once reaped, returns the same status at once.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Sends `signal` to the child while it has not been reaped.
  void Kill(int signal);

 private:
  Subprocess() = default;

  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// A wait status as text: "exit status 1", "killed by signal 9".
std::string DescribeWaitStatus(int status);

// The path of the program `name`: `name` itself when it contains a slash,
// else the first executable regular file of that name in the directories of
// $PATH (the default search path when it is unset). Fails with
// exec: "name": executable file not found in $PATH
Result<std::string> LookPath(std::string_view name);

// What a program wrote and how it ended.
struct ProcessOutput {
  std::optional<int> status;  // the wait status; none when killed at the deadline
  std::string out;            // standard output, when it was a pipe
  std::string err;            // standard error, when it was a pipe
};

// Runs a program to its end, reading its pipes as it writes. When it has not
// ended within `limit`, kills it and returns what it wrote, without a status.
// Fails only when it cannot start (see Subprocess::Start).
Result<ProcessOutput> RunProcess(const Subprocess::Options& options, std::chrono::milliseconds limit);

}  // namespace quarnix

#endif  // QUARNIX_BASE_SUBPROCESS_H_
