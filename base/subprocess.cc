/*
 * Starts programs with fork and execve, waits for them with a time limit, and collects what they
 * write. Start prepares descriptors and argument arrays, forks, and then reads a close-on-exec
 * status pipe that tells a successful exec from a failed step in the child. The Subprocess it
 * returns owns the process and the read ends of its pipes. RunProcess builds on this: it drains
 * the pipes under one deadline, then waits for the exit with the time left. The stored wait status
 * marks a child as reaped, after which its PID is no longer used.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/strings.h"

// Passed to execve when the options give no environment of their own.
extern char** environ;

namespace quarnix {

namespace {

using Clock = std::chrono::steady_clock;

// The search path of execvp when PATH is unset.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// Resets the variable to -1, so closing the same variable twice does nothing the second time; the
// cleanup paths in Start rely on this.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe whose descriptors are above the standard streams, so
// that the child's dup2 calls onto 0, 1 and 2 never overwrite one of them.
bool MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int k = 0; k < 2; ++k) {
    // Descriptors 0 to 2 turn up here only when the process runs with a standard stream closed.
    if (fds[k] > 2) continue;
    const int moved = ::fcntl(fds[k], F_DUPFD_CLOEXEC, 3);
    // Saved because the close calls that follow may overwrite errno.
    const int saved = errno;
    ::close(fds[k]);
    fds[k] = moved;
    if (moved < 0) {
      CloseFd(fds[1 - k]);
      errno = saved;
      return false;
    }
  }
  return true;
}

// The pointers borrow from `v`, which must outlive the result and stay unchanged. The final null
// is the end marker execve requires.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child: reports errno on `status_fd` and exits.
[[noreturn]] void FailChild(int status_fd) {
  const int e = errno;
  [[maybe_unused]] ssize_t n = ::write(status_fd, &e, sizeof e);
  ::_exit(127);
}

// Everything the child does between fork and exec; only async-signal-safe
// calls. Reports the errno of a failed step on `status_fd` and exits.
[[noreturn]] void RunChild(const Subprocess::Options& options, pid_t parent, int null_fd, int out_fd, int err_fd,
                           int status_fd, char* const* argv, char* const* envp,
                           const struct sigaction& default_action) {
  auto fail = [status_fd] { FailChild(status_fd); };
  if (options.end_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
  }
  // dup2 clears close-on-exec on its target; every source is above 2.
  if (::dup2(null_fd, 0) < 0) fail();
  // Standard output is set up before standard error, because kToStdout copies whatever descriptor
  // 1 refers to by then.
  if (out_fd >= 0 && ::dup2(out_fd, 1) < 0) fail();
  if (options.stderr_to == Subprocess::Output::kToStdout) {
    if (::dup2(1, 2) < 0) fail();
  } else if (err_fd >= 0 && ::dup2(err_fd, 2) < 0) {
    fail();
  }
  // Changing directory before execve means that a relative argv[0] is looked up from work_dir, not
  // from the parent's directory.
  if (!options.work_dir.empty() && ::chdir(options.work_dir.c_str()) != 0) fail();
  // Blocked and ignored signals survive execve, so both are reset here; caught signals return to
  // their default by themselves.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::sigaction(SIGPIPE, &default_action, nullptr);
  ::execve(argv[0], argv, envp);
  // Reached only when execve failed, since a successful call does not return.
  FailChild(status_fd);
}

}  // namespace

// Returns only after the child has reached exec or failed on the way. Failures from pipe creation
// onwards carry the errno of the step that failed, and the descriptors opened so far are closed.
Result<std::unique_ptr<Subprocess>> Subprocess::Start(const Options& options) {
  if (options.argv.empty()) return Error::New("start: no program given");
  const std::string context = StrCat("start ", options.argv[0]);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int status[2] = {-1, -1};  // carries the child's errno when a step before exec fails
  int null_fd = -1;
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &status[0], &status[1], &null_fd}) CloseFd(*fd);
  };
  // MakePipe leaves both entries at -1 when it fails, so close_all can run whichever pipe was the
  // one that failed.
  if ((options.stdout_to == Output::kPipe && !MakePipe(out)) ||
      (options.stderr_to == Output::kPipe && !MakePipe(err)) || !MakePipe(status)) {
    const int e = errno;
    close_all();
    return Error::FromErrno(e, StrCat(context, ": pipe"));
  }
  null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0 && null_fd <= 2) {
    const int moved = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
    ::close(null_fd);
    null_fd = moved;
  }
  if (null_fd < 0) {
    const int e = errno;
    close_all();
    return Error::FromErrno(e, StrCat(context, ": open /dev/null"));
  }

  // Prepared before fork: after it, the child may not allocate.
  const std::vector<char*> argv = CStrings(options.argv);
  const std::vector<char*> envp = options.env ? CStrings(*options.env) : std::vector<char*>();
  char* const* env = options.env ? envp.data() : environ;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // Taken before fork, so that the child can compare it with getppid() and notice a parent that
  // has already gone.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    RunChild(options, parent, null_fd, out[1], err[1], status[1], argv.data(), env, default_action);
  }
  const int fork_errno = errno;
  // The parent must drop its write ends: while it held one, the reads below and those of the
  // caller would never see end of file.
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(status[1]);
  CloseFd(null_fd);
  if (pid < 0) {
    close_all();
    return Error::FromErrno(fork_errno, StrCat(context, ": fork"));
  }

  // End of file: exec succeeded (the pipe is close-on-exec); else the errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseFd(status[0]);
  if (n > 0) {
    close_all();
    // The child exits right after writing its errno; reaping it here leaves no zombie behind.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error::FromErrno(child_errno, context);
  }

  std::unique_ptr<Subprocess> child(new Subprocess());
  child->pid_ = pid;
  // Ownership of the read ends passes to the object; a stream that is not a pipe stays -1.
  child->stdout_fd_ = out[0];
  child->stderr_fd_ = err[0];
  return child;
}

Subprocess::~Subprocess() {
  if (!status_) {
    Kill(SIGKILL);
    Wait(kReapTimeout);
  }
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

// Polls with WNOHANG and sleeps 1, 2, 4, 8 and then 10 ms between tries. The child is checked
// before the clock, so a zero timeout still makes one attempt.
std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const Clock::time_point deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

void Subprocess::Kill(int signal) {
  // An unreaped child keeps its PID reserved, so the signal cannot reach another process. The pid_
  // check matters because kill with -1 addresses every process the caller may signal.
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return StrCat("exit status ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return StrCat("killed by signal ", WTERMSIG(status));
  return StrCat("wait status ", status);
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path_var = std::getenv("PATH");
  std::string_view dirs = path_var != nullptr ? std::string_view(path_var) : kDefaultPath;
  // An empty name skips the search and gets the not-found error.
  while (!name.empty()) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current directory: "/a::/b" searches "/a", "." and "/b".
    if (dir.empty()) dir = ".";
    const std::string candidate = StrCat(dir, "/", name);
    struct stat st;
    // Directories can pass the X_OK test too, hence the regular file check.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error::New(StrCat("exec: ", GoQuote(name), ": executable file not found in $PATH"));
}

Result<ProcessOutput> RunProcess(const Subprocess::Options& options, std::chrono::milliseconds limit) {
  // Set before the start, so the time spent starting counts against the limit.
  const Clock::time_point deadline = Clock::now() + limit;
  Result<std::unique_ptr<Subprocess>> started = Subprocess::Start(options);
  if (!started.ok()) return started.error();
  Subprocess& child = **started;

  ProcessOutput output;
  struct Stream {
    int fd;
    std::string* sink;
  };
  std::vector<Stream> open;
  if (child.stdout_fd() >= 0) open.push_back({child.stdout_fd(), &output.out});
  if (child.stderr_fd() >= 0) open.push_back({child.stderr_fd(), &output.err});
  char buf[16384];
  // Reads until both pipes end (the child and whatever inherited them have
  // closed them) or the deadline passes.
  while (!open.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Ends the reading even if a descendant still holds a pipe open; the child itself may have
    // exited, and the final Wait then still finds its status.
    if (left <= 0) break;
    pollfd fds[2];
    for (size_t k = 0; k < open.size(); ++k) fds[k] = {open[k].fd, POLLIN, 0};
    // The cap of one second keeps the value within int for any limit; the loop works out the
    // remaining time afresh on each round.
    const int ready = ::poll(fds, open.size(), static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // Runs backwards so that erasing an entry moves only those already handled, and fds[k] keeps
    // matching open[k].
    for (size_t k = open.size(); k-- > 0;) {
      if (fds[k].revents == 0) continue;
      const ssize_t n = ::read(open[k].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
      open[k].sink->append(buf, static_cast<size_t>(n));
    }
  }
  // A passed deadline becomes zero, not a negative wait.
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  output.status = child.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  return output;  // a child that still runs is killed and reaped by ~Subprocess
}

}  // namespace quarnix
