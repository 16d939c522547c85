#include "pkg/plugin/datasource/limiter.h"

#include <condition_variable>
#include <list>
#include <mutex>

namespace quarnix {

namespace {

struct Waiter {
  int64_t n = 0;
  bool granted = false;    // guarded by State::mu
  bool abandoned = false;  // guarded by State::mu: the context ended first
  std::condition_variable cv;
};

}  // namespace

struct Limiter::State {
  explicit State(int64_t capacity) : size(capacity) {}

  // Admits queued waiters from the front while they fit. Stops at the first
  // one that does not, so nobody overtakes an earlier caller.
  void AdmitLocked() {
    while (!waiters.empty()) {
      const std::shared_ptr<Waiter>& front = waiters.front();
      if (front->n > size - used) break;
      used += front->n;
      front->granted = true;
      front->cv.notify_one();
      waiters.pop_front();
    }
  }

  const int64_t size;
  std::mutex mu;
  int64_t used = 0;                           // guarded by mu
  std::list<std::shared_ptr<Waiter>> waiters;  // guarded by mu, first come first
};

Limiter::Limiter(int64_t capacity) : state_(std::make_shared<State>(capacity)) {}

Limiter::~Limiter() = default;

int64_t Limiter::capacity() const { return state_->size; }

size_t Limiter::waiting() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->waiters.size();
}

Error Limiter::Acquire(const Context& ctx, int64_t n) {
  if (Error err = ctx.Err()) return err;
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.waiters.empty() && n <= s.size - s.used) {
    s.used += n;
    return Error();
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->n = n;
  auto it = s.waiters.insert(s.waiters.end(), waiter);
  lock.unlock();

  // The callback may run on another thread at any time, also after this
  // function has returned; it keeps what it touches alive itself.
  const uint64_t callback = ctx.OnDone([state = state_, waiter] {
    std::lock_guard<std::mutex> guard(state->mu);
    if (!waiter->granted) {
      waiter->abandoned = true;
      waiter->cv.notify_one();
    }
  });

  lock.lock();
  waiter->cv.wait(lock, [&] { return waiter->granted || waiter->abandoned; });
  if (!waiter->granted) {
    const bool was_front = s.waiters.begin() == it;
    s.waiters.erase(it);
    // A departing head may unblock smaller requests behind it.
    if (was_front) s.AdmitLocked();
  }
  lock.unlock();
  ctx.RemoveOnDone(callback);
  if (waiter->granted) return Error();  // admitted just as the context ended: keep the units
  return ctx.Err();
}

bool Limiter::TryAcquire(int64_t n) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.waiters.empty() || n > s.size - s.used) return false;
  s.used += n;
  return true;
}

void Limiter::Release(int64_t n) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  s.used -= n;
  s.AdmitLocked();
}

}  // namespace quarnix
