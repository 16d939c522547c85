/*
 * Starts a program with piped output and turns both pipes into lines. Standard error is read by
 * its own thread from the start, whereas standard output is pulled by the caller through ReadLine
 * until DrainOutput hands the pipe, and any text already buffered, to a second thread. Both
 * threads run the same loop, which ends at the end of the stream or soon after stop_readers_ is
 * set. The destructor relies on that flag to join them before the process object and its
 * descriptors go away.
 */
#include "tools/host_driver/child_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"

namespace quarnix::driver {

namespace {

constexpr size_t kRecentErrorLines = 20;
// Reader threads look at their stop flag this often while the pipe is quiet.
constexpr int kReaderPollMs = 100;
// Counted in whole buffers, not bytes received: with 4096 bytes per read this allows 256 reads
// after the stop.
constexpr size_t kDrainAfterStop = 1 << 20;

// Reads `fd` until its end or until `stop` is set, handing out every complete
// line (and a last unterminated one).
void ReadLines(int fd, const std::atomic<bool>& stop, std::string pending,
               const std::function<void(std::string_view)>& on_line) {
  // From "a\nb\nc" this hands out "a" and "b" and keeps "c" for the next read. The views point
  // into `pending`, so it is trimmed only after the loop, and a callback that wants to keep a line
  // must copy it.
  auto emit_lines = [&] {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  };
  // Text passed in may already hold complete lines; they go out now instead of waiting for the
  // child to write again.
  emit_lines();
  char buf[4096];
  // Once stopped, what is already in the pipe is still read (at most
  // kDrainAfterStop bytes, in case a grandchild keeps writing), so that the
  // child's last lines are not lost.
  size_t drained_after_stop = 0;
  while (true) {
    // Read once per round, so that the poll timeout and the drain limit below act on the same
    // answer.
    const bool stopping = stop.load();
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, stopping ? 0 : kReaderPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && stopping) break;
    if (ready <= 0) continue;
    if (stopping && (drained_after_stop += sizeof buf) > kDrainAfterStop) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    emit_lines();
  }
  if (!pending.empty()) on_line(pending);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const Options& options) {
  Subprocess::Options process;
  process.argv = options.argv;
  process.env = options.env;
  process.stdout_to = Subprocess::Output::kPipe;
  process.stderr_to = Subprocess::Output::kPipe;
  process.end_with_parent = true;
  Result<std::unique_ptr<Subprocess>> started = Subprocess::Start(process);
  if (!started.ok()) return started.error();

  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->process_ = std::move(started).value();
  child->out_fd_ = child->process_->stdout_fd();
  child->err_fd_ = child->process_->stderr_fd();
  // Started last, once the descriptor it reads is set. The raw pointer stays valid because moving
  // the unique_ptr does not move the object, and the destructor joins the thread. The sink is
  // copied, so `options` need not outlive this call.
  child->err_reader_ = std::thread([c = child.get(), sink = options.stderr_sink] { c->ReadErrors(sink); });
  return child;
}

ChildProcess::~ChildProcess() {
  // Kills the child if it still runs, and reaps it.
  process_->Kill(SIGKILL);
  process_->Wait(Subprocess::kReapTimeout);
  // A grandchild may still hold the pipes open; the readers stop on the flag.
  stop_readers_ = true;
  // Destroying a std::thread that is still joinable terminates the program, and both threads use
  // members of this object.
  if (err_reader_.joinable()) err_reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
}

void ChildProcess::ReadErrors(LineSink sink) {
  ReadLines(err_fd_, stop_readers_, {}, [this, &sink](std::string_view line) {
    {
      // The lock covers only the list. The sink runs outside it, so a slow sink does not hold up
      // RecentErrorLines and may even call it.
      MutexLock lock(mu_);
      recent_errors_.emplace_back(line);
      if (recent_errors_.size() > kRecentErrorLines) recent_errors_.pop_front();
    }
    if (sink) sink(line);
  });
  MutexLock lock(mu_);
  errors_done_ = true;
  errors_ended_.notify_all();
}

Result<std::string> ChildProcess::ReadLine(Clock::time_point deadline) {
  // After DrainOutput the buffer belongs to the other thread, and two readers on one pipe would
  // split lines between them.
  if (out_reader_.joinable()) return Error::New("the output is being drained");
  char buf[4096];
  while (true) {
    // The buffer comes before the deadline, so a line that has already arrived is returned even
    // when time is up.
    if (size_t nl = out_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error::New("timed out waiting for a line on the child's standard output");
    pollfd p{out_fd_, POLLIN, 0};
    // Capped at a second per poll, which also keeps the value within an int; with 2500 ms left it
    // waits about 1000, 1000 and 500.
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
    if (ready <= 0) continue;
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read");
    // Unlike the reader threads, this does not return an unterminated last line as a line; the
    // text is quoted in the error instead.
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
  out_reader_ = std::thread([this, sink = std::move(sink), pending = std::move(out_buffer_)]() mutable {
    ReadLines(out_fd_, stop_readers_, std::move(pending), [&sink](std::string_view line) {
      if (sink) sink(line);
    });
  });
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) { return process_->Wait(timeout); }

void ChildProcess::Kill(int signal) { process_->Kill(signal); }

std::vector<std::string> ChildProcess::RecentErrorLines(std::chrono::milliseconds wait_for_end) const {
  MutexLock lock(mu_);
  // With the default wait of zero this only checks the flag and returns what has been collected so
  // far.
  errors_ended_.wait_for(lock, wait_for_end, [this]() REQUIRES(mu_) { return errors_done_; });
  return {recent_errors_.begin(), recent_errors_.end()};
}

}  // namespace quarnix::driver
