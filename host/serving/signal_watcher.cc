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
std::atomic<int> gSignalPipe[NSIG];

void onSignal(int signo) {
  const int saved = errno;
  const int fd = gSignalPipe[signo].load(std::memory_order_relaxed) - 1;
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    // The pipe is non-blocking: when it is full the arrival is dropped.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::vector<int> signals,
                                                            Handler handler) {
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "signal pipe");
  w->readFd_ = fds[0];
  w->writeFd_ = fds[1];
  ::fcntl(w->writeFd_, F_SETFL, O_NONBLOCK);
  w->handler_ = std::move(handler);
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  for (int signo : signals) {
    if (signo <= 0 || signo >= NSIG) continue;
    gSignalPipe[signo].store(w->writeFd_ + 1);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old = {};
    if (::sigaction(signo, &sa, &old) != 0) {
      gSignalPipe[signo].store(0);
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
    gSignalPipe[signals_[i]].store(0);
  }
  if (writeFd_ >= 0) {
    const unsigned char stop = 0;  // no signal has the number 0
    while (::write(writeFd_, &stop, 1) < 0 && errno == EAGAIN) {
      // A full pipe means the thread is busy reading; it will make room.
      std::this_thread::yield();
    }
  }
  if (thread_.joinable()) thread_.join();
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

void SignalWatcher::run() {
  while (true) {
    unsigned char b = 0;
    const ssize_t n = ::read(readFd_, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == 0) return;
    handler_(b);
  }
}

}  // namespace quarnix
