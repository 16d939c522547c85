#include "pkg/plugin/datasource/limiter.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/trace_events.h"

namespace quarnix {

namespace {

struct Waiter {
  explicit Waiter(Mutex& state_mu) : mu(&state_mu) {}

  Mutex* const mu;  // the limiter's State::mu
  int64_t n = 0;
  bool queued GUARDED_BY(mu) = false;  // in State::waiters
  bool granted GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;  // the context ended first
  std::function<void(bool)> done;
  const Context* ctx = nullptr;  // to drop its callback once granted
  uint64_t callback = 0;
  // The limiter's state, kept alive for the context's callback, which holds
  // only the waiter (small enough for std::function to hold it in place).
  std::shared_ptr<void> state;
};

using WaiterRef = std::shared_ptr<Waiter>;

// Queued requests granted under the lock; their `done` runs after it is
// released. Mostly there is one, which needs no allocation.
class Fired {
 public:
  void Add(WaiterRef w) {
    if (first_ == nullptr) {
      first_ = std::move(w);
    } else {
      rest_.push_back(std::move(w));
    }
  }

  // Runs each granted request's `done`, in the order granted.
  void Run() {
    if (first_ == nullptr) return;
    Grant(*first_);
    for (const WaiterRef& w : rest_) Grant(*w);
  }

 private:
  static void Grant(Waiter& w) {
    w.ctx->RemoveOnDone(w.callback);
    w.done(true);
  }

  WaiterRef first_;
  std::vector<WaiterRef> rest_;
};

}  // namespace

struct Limiter::State {
  explicit State(int64_t capacity) : size(capacity) {}

  // Admits queued waiters from the front while they fit. Stops at the first
  // one that does not, so nobody overtakes an earlier caller.
  void AdmitLocked(Fired& fired) REQUIRES(mu) {
    while (!waiters.empty()) {
      WaiterRef& front = waiters.front();
      front->mu->AssertHeld();
      if (front->n > size - used) break;
      used += front->n;
      front->granted = true;
      front->queued = false;
      fired.Add(std::move(front));
      waiters.pop_front();
    }
  }

  // Takes a waiter that gave up out of the line.
  void RemoveLocked(Waiter& w, Fired& fired) REQUIRES(mu) {
    w.mu->AssertHeld();
    const auto it = std::find_if(waiters.begin(), waiters.end(), [&w](const WaiterRef& q) { return q.get() == &w; });
    const bool was_front = it == waiters.begin();
    waiters.erase(it);
    w.queued = false;
    // A departing head may unblock smaller requests behind it.
    if (was_front) AdmitLocked(fired);
  }

  bool FitsNowLocked(int64_t n) const REQUIRES(mu) { return waiters.empty() && n <= size - used; }

  const int64_t size;
  Mutex mu;
  int64_t used GUARDED_BY(mu) = 0;
  std::deque<WaiterRef> waiters GUARDED_BY(mu);  // first come first
};

Limiter::Limiter(int64_t capacity) : state_(std::make_shared<State>(capacity)) {}

Limiter::~Limiter() = default;

int64_t Limiter::capacity() const { return state_->size; }

size_t Limiter::waiting() const {
  MutexLock lock(state_->mu);
  return state_->waiters.size();
}

Error Limiter::Acquire(const Context& ctx, int64_t n) {
  // A queued request whose callback wakes this thread.
  struct Outcome {
    Mutex mu;
    CondVar cv;
    std::optional<bool> granted GUARDED_BY(mu);
  };
  auto outcome = std::make_shared<Outcome>();
  switch (Enqueue(ctx, n, [outcome](bool granted) {
    MutexLock lock(outcome->mu);
    outcome->granted = granted;
    outcome->cv.notify_one();
  })) {
    case Admission::kGranted: return Error();
    case Admission::kRefused: return ctx.Err();
    case Admission::kQueued: break;
  }
  TraceScope trace("limiter wait");
  MutexLock lock(outcome->mu);
  outcome->cv.wait(lock, [&]() REQUIRES(outcome->mu) { return outcome->granted.has_value(); });
  return *outcome->granted ? Error() : ctx.Err();
}

Limiter::Admission Limiter::Enqueue(const Context& ctx, int64_t n, std::function<void(bool granted)> done) {
  if (ctx.Done()) return Admission::kRefused;
  State& s = *state_;
  {
    MutexLock lock(s.mu);
    if (s.FitsNowLocked(n)) {
      s.used += n;
      return Admission::kGranted;
    }
  }
  auto waiter = std::make_shared<Waiter>(s.mu);
  waiter->n = n;
  waiter->ctx = &ctx;
  waiter->state = state_;
  // Registered before the request joins the line, so that a grant always
  // knows which callback to drop. Runs at once if the context has just ended.
  waiter->callback = ctx.OnDone([waiter] {
    State& state = *static_cast<State*>(waiter->state.get());
    Fired fired;
    bool refuse = false;
    {
      MutexLock guard(state.mu);
      waiter->mu->AssertHeld();
      if (waiter->granted || waiter->abandoned) return;
      waiter->abandoned = true;
      if (waiter->queued) {
        state.RemoveLocked(*waiter, fired);
        refuse = true;
      }
    }
    fired.Run();
    if (refuse) waiter->done(false);
  });

  MutexLock lock(s.mu);
  waiter->mu->AssertHeld();
  if (waiter->abandoned) return Admission::kRefused;
  if (s.FitsNowLocked(n)) {
    // Units came free while the callback was being registered.
    s.used += n;
    waiter->granted = true;
    lock.unlock();
    ctx.RemoveOnDone(waiter->callback);
    return Admission::kGranted;
  }
  waiter->done = std::move(done);
  waiter->queued = true;
  s.waiters.push_back(std::move(waiter));
  return Admission::kQueued;
}

bool Limiter::TryAcquire(int64_t n) {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (!s.FitsNowLocked(n)) return false;
  s.used += n;
  return true;
}

void Limiter::Release(int64_t n) {
  State& s = *state_;
  Fired fired;
  {
    MutexLock lock(s.mu);
    s.used -= n;
    s.AdmitLocked(fired);
  }
  fired.Run();
}

}  // namespace quarnix
