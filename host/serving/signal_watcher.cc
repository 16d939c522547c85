#include "host/serving/signal_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/strings.h"

namespace quarnix {
namespace {

// Per signal, one more than the pipe descriptor that its handler writes the
// signal number into; 0 (the initial value) means none.
std::atomic<int> g_signal_pipe[NSIG];

void OnSignal(int signo) {
  const int saved = errno;
  const int fd = g_signal_pipe[signo].load(std::memory_order_relaxed) - 1;
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    // The pipe is non-blocking: when it is full the arrival is dropped.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::vector<int> signals, Handler handler) {
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "signal pipe");
  w->read_fd_ = fds[0];
  w->write_fd_ = fds[1];
  ::fcntl(w->write_fd_, F_SETFL, O_NONBLOCK);
  w->handler_ = std::move(handler);
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  for (int signo : signals) {
    if (signo <= 0 || signo >= NSIG) continue;
    g_signal_pipe[signo].store(w->write_fd_ + 1);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old = {};
    if (::sigaction(signo, &sa, &old) != 0) {
      g_signal_pipe[signo].store(0);
      return Error::FromErrno(errno, StrCat("catch signal ", signo));  // the destructor cleans up
    }
    w->signals_.push_back(signo);
    w->previous_.push_back(old);
  }
  return w;
}

SignalWatcher::~SignalWatcher() {
  for (size_t i = 0; i < signals_.size(); ++i) {
    ::sigaction(signals_[i], &previous_[i], nullptr);
    g_signal_pipe[signals_[i]].store(0);
  }
  if (write_fd_ >= 0) {
    const unsigned char stop = 0;  // no signal has the number 0
    while (::write(write_fd_, &stop, 1) < 0 && errno == EAGAIN) {
      // A full pipe means the thread is busy reading; it will make room.
      std::this_thread::yield();
    }
  }
  if (thread_.joinable()) thread_.join();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void SignalWatcher::run() {
  while (true) {
    unsigned char b = 0;
    const ssize_t n = ::read(read_fd_, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == 0) return;
    handler_(b);
  }
}

}  // namespace quarnix
