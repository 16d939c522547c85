// SignalWatcher catches a set of signals and reports each arrival, in order,
// on a thread of its own, so that what a signal causes (a log record, a
// stop) runs as ordinary code rather than inside a signal handler.
//
// At most one watcher may catch a given signal at a time. Destroying the
// watcher restores the dispositions it replaced; arrivals not yet reported by
// then are dropped.
//
// Thread-safety: create and destroy from one thread; the handler runs on the
// watcher's own thread.
#ifndef QUARNIX_HOST_SERVING_SIGNAL_WATCHER_H_
#define QUARNIX_HOST_SERVING_SIGNAL_WATCHER_H_

#include <signal.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/result.h"

namespace quarnix {

class SignalWatcher {
 public:
  using Handler = std::function<void(int signo)>;

  static Result<std::unique_ptr<SignalWatcher>> Start(std::vector<int> signals, Handler handler);
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher() = default;
  void run();

  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
  Handler handler_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_SIGNAL_WATCHER_H_
