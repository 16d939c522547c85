/*
 * Starts a program with its standard output and standard error on pipes, then reads, waits for and
 * kills it. A thread begun in Start collects error lines for RecentErrorLines, while standard
 * output is first read by the caller through ReadLine and can later be handed to a second thread
 * by DrainOutput. That handover is one-way. The exit status is stored once the process has been
 * reaped, and from then on Wait answers from it and Kill does nothing. The destructor kills a
 * child that is still unreaped and joins both threads before closing the pipes.
 */
#include "tools/quarnix_host/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace quarnix::driver {

namespace {

constexpr size_t kRecentErrorLines = 20;
// Reader threads look at their stop flag this often while the pipe is quiet.
constexpr int kReaderPollMs = 100;

// Resetting to -1 makes a second call on the same variable harmless, where closing the old number
// again could hit an unrelated descriptor.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads `fd` until its end or until `stop` is set, handing out every complete
// line (and a last unterminated one).
void ReadLines(int fd, const std::atomic<bool>& stop, std::string pending,
               const std::function<void(std::string_view)>& on_line) {
  // Keeps the unfinished tail for the next read: "a\nb" hands out "a" and keeps "b", and a later
  // "c\n" completes "bc". The view given to on_line is valid only during that call, as the text is
  // erased afterwards.
  auto emit_lines = [&] {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  };
  // Text passed in as pending may already hold whole lines, which must not wait for new output to
  // arrive.
  emit_lines();
  char buf[4096];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, kReaderPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    emit_lines();
  }
  if (!pending.empty()) on_line(pending);
}

// The pointers refer to the strings in v, which must stay alive and unchanged while the result is
// used. The closing null is how execve finds the end.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const Options& options) {
  if (options.argv.empty()) return Error::New("start: no program given");
  int out[2], err[2], exec_status[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Error::FromErrno(errno, "start: pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]), close(out[1]);
    return Error::FromErrno(e, "start: pipe");
  }
  // A successful execve closes the write end through O_CLOEXEC, so the parent reads end of file; a
  // failed one sends its errno instead. Start can thus report a bad program path at once.
  if (pipe2(exec_status, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    return Error::FromErrno(e, "start: pipe");
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv = CStrings(options.argv);
  std::vector<char*> envp = CStrings(options.env);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // Kills the child when the thread that called Start ends, so that thread must live as long as
    // the child is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive execve while the pipe ends
    // themselves close.
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      int e = errno;
      (void)!write(exec_status[1], &e, sizeof e);
      _exit(127);
    }
    // The driver may block or ignore signals; the plugin starts with defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across execve, unlike a handled one, which is reset.
    signal(SIGPIPE, SIG_DFL);
    // There is no PATH search, and the child gets just the variables in options.env.
    execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!write(exec_status[1], &e, sizeof e);
    _exit(127);
  }
  // Saved first because the closes below may overwrite errno.
  int fork_errno = errno;
  close(out[1]);
  close(err[1]);
  // Must precede the read below: while the parent holds this end open, end of file never comes.
  close(exec_status[1]);
  if (pid < 0) {
    close(out[0]), close(err[0]), close(exec_status[0]);
    return Error::FromErrno(fork_errno, "start: fork");
  }

  int child_errno = 0;
  ssize_t n;
  do {
    n = read(exec_status[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(exec_status[0]);
  if (n > 0) {
    close(out[0]), close(err[0]);
    // Reaps the failed child so that it doesn't stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    return Error::FromErrno(child_errno, StrCat("start ", options.argv[0]));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->out_fd_ = out[0];
  child->err_fd_ = err[0];
  // The descriptors must be set before this thread starts. The raw pointer stays valid when the
  // unique_ptr moves, and the destructor joins the thread before the object goes.
  child->err_reader_ = std::thread([c = child.get(), sink = options.stderr_sink] { c->ReadErrors(sink); });
  return child;
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    Kill(SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  // A grandchild may still hold the pipes open; the readers stop on the flag.
  stop_readers_ = true;
  if (err_reader_.joinable()) err_reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

void ChildProcess::ReadErrors(LineSink sink) {
  ReadLines(err_fd_, stop_readers_, {}, [this, &sink](std::string_view line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      recent_errors_.emplace_back(line);
      if (recent_errors_.size() > kRecentErrorLines) recent_errors_.pop_front();
    }
    // Called without the lock, so a slow sink doesn't hold up RecentErrorLines.
    if (sink) sink(line);
  });
  std::lock_guard<std::mutex> lock(mu_);
  errors_done_ = true;
  errors_ended_.notify_all();
}

// Returns one line without its newline and keeps the rest for the next call. A line already
// buffered is returned even when the deadline has passed.
Result<std::string> ChildProcess::ReadLine(Clock::time_point deadline) {
  if (out_reader_.joinable()) return Error::New("the output is being drained");
  char buf[4096];
  while (true) {
    if (size_t nl = out_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error::New("timed out waiting for a line on the child's standard output");
    pollfd p{out_fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
    if (ready <= 0) continue;
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read");
    // An unterminated last line isn't returned as a line; it is quoted in the error.
    if (n == 0) {
      std::string rest = out_buffer_;
      return Error::New(rest.empty() ? "the child closed its standard output"
                                     : StrCat("the child closed its standard output after ", GoQuote(rest)));
    }
    out_buffer_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::DrainOutput(LineSink sink) {
  if (out_reader_.joinable()) return;
  // Passes on what ReadLine had buffered, so no output is lost. Reading goes on even with an empty
  // sink, which keeps the child from blocking on a full pipe.
  out_reader_ = std::thread([this, sink = std::move(sink), pending = std::move(out_buffer_)]() mutable {
    ReadLines(out_fd_, stop_readers_, std::move(pending), [&sink](std::string_view line) {
      if (sink) sink(line);
    });
  });
}

// Returns the raw wait status, or nothing on timeout or a waitpid error. A timeout of zero still
// checks once.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Kill(int signal) {
  // After reaping, the pid may belong to another process. Zero or a negative number would make
  // kill address a whole group.
  if (!status_ && pid_ > 0) kill(pid_, signal);
}

std::vector<std::string> ChildProcess::RecentErrorLines(std::chrono::milliseconds wait_for_end) const {
  std::unique_lock<std::mutex> lock(mu_);
  // On timeout the lines gathered so far are returned.
  errors_ended_.wait_for(lock, wait_for_end, [this] { return errors_done_; });
  return {recent_errors_.begin(), recent_errors_.end()};
}

// Takes the raw status from Wait: 256 gives "exit status 1", and 9 gives "killed by signal 9".
std::string ChildProcess::DescribeStatus(int status) {
  if (WIFEXITED(status)) return StrCat("exit status ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return StrCat("killed by signal ", WTERMSIG(status));
  return StrCat("wait status ", status);
}

}  // namespace quarnix::driver
