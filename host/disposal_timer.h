// DisposalTimer runs one-shot tasks after a delay on a single background
// thread: the instance cache uses it to dispose of replaced instances a few
// seconds after their retirement, while calls that obtained them earlier
// finish.
//
// Tasks run one at a time, in order of their due time, without any lock of the
// timer held; a task that blocks delays the ones after it. Destroying the
// timer runs nothing more: tasks not yet due are dropped, and a task already
// running is waited for.
//
// Thread-safe: Schedule may be called from any thread.
#ifndef QUARNIX_HOST_DISPOSAL_TIMER_H_
#define QUARNIX_HOST_DISPOSAL_TIMER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quarnix {

class DisposalTimer {
 public:
  using Clock = std::chrono::steady_clock;

  DisposalTimer();
  ~DisposalTimer();

  DisposalTimer(const DisposalTimer&) = delete;
  DisposalTimer& operator=(const DisposalTimer&) = delete;

  // Runs `task` once, `delay` from now.
  void Schedule(Clock::duration delay, std::function<void()> task);

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any wake_;
  // Due tasks by due time; the sequence number keeps equal times in order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_;  // guarded by mu_
  uint64_t next_seq_ = 0;  // guarded by mu_
  // Last member: the thread starts once the state above exists.
  std::jthread thread_;
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_DISPOSAL_TIMER_H_
