#include "pkg/plugin/datasource/limiter.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quarnix {

namespace {

struct Waiter;
using WaiterList = std::list<std::shared_ptr<Waiter>>;

struct Waiter {
  int64_t n = 0;
  bool queued = false;     // guarded by State::mu: in State::waiters at `pos`
  bool granted = false;    // guarded by State::mu
  bool abandoned = false;  // guarded by State::mu: the context ended first
  WaiterList::iterator pos;
  std::function<void(bool)> done;
  const Context* ctx = nullptr;  // to drop its callback once granted
  uint64_t callback = 0;
};

// Queued requests granted under the lock; their `done` runs after it is
// released.
using Fired = std::vector<std::shared_ptr<Waiter>>;

void RunGranted(Fired& fired) {
  for (const std::shared_ptr<Waiter>& w : fired) {
    w->ctx->RemoveOnDone(w->callback);
    w->done(true);
  }
}

}  // namespace

struct Limiter::State {
  explicit State(int64_t capacity) : size(capacity) {}

  // Admits queued waiters from the front while they fit. Stops at the first
  // one that does not, so nobody overtakes an earlier caller.
  void AdmitLocked(Fired& fired) {
    while (!waiters.empty()) {
      const std::shared_ptr<Waiter>& front = waiters.front();
      if (front->n > size - used) break;
      used += front->n;
      front->granted = true;
      front->queued = false;
      fired.push_back(front);
      waiters.pop_front();
    }
  }

  // Takes a waiter that gave up out of the line.
  void RemoveLocked(Waiter& w, Fired& fired) {
    const bool was_front = waiters.begin() == w.pos;
    waiters.erase(w.pos);
    w.queued = false;
    // A departing head may unblock smaller requests behind it.
    if (was_front) AdmitLocked(fired);
  }

  bool FitsNowLocked(int64_t n) const { return waiters.empty() && n <= size - used; }

  const int64_t size;
  std::mutex mu;
  int64_t used = 0;    // guarded by mu
  WaiterList waiters;  // guarded by mu, first come first
};

Limiter::Limiter(int64_t capacity) : state_(std::make_shared<State>(capacity)) {}

Limiter::~Limiter() = default;

int64_t Limiter::capacity() const { return state_->size; }

size_t Limiter::waiting() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->waiters.size();
}

Error Limiter::Acquire(const Context& ctx, int64_t n) {
  // A queued request whose callback wakes this thread.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> granted;  // guarded by mu
  };
  auto outcome = std::make_shared<Outcome>();
  switch (Enqueue(ctx, n, [outcome](bool granted) {
    std::lock_guard<std::mutex> lock(outcome->mu);
    outcome->granted = granted;
    outcome->cv.notify_one();
  })) {
    case Admission::kGranted:
      return Error();
    case Admission::kRefused:
      return ctx.Err();
    case Admission::kQueued:
      break;
  }
  std::unique_lock<std::mutex> lock(outcome->mu);
  outcome->cv.wait(lock, [&] { return outcome->granted.has_value(); });
  return *outcome->granted ? Error() : ctx.Err();
}

Limiter::Admission Limiter::Enqueue(const Context& ctx, int64_t n, std::function<void(bool granted)> done) {
  if (ctx.Done()) return Admission::kRefused;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.FitsNowLocked(n)) {
      s.used += n;
      return Admission::kGranted;
    }
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->n = n;
  waiter->ctx = &ctx;
  // Registered before the request joins the line, so that a grant always
  // knows which callback to drop. Runs at once if the context has just ended.
  waiter->callback = ctx.OnDone([state = state_, waiter] {
    Fired fired;
    bool refuse = false;
    {
      std::lock_guard<std::mutex> guard(state->mu);
      if (waiter->granted || waiter->abandoned) return;
      waiter->abandoned = true;
      if (waiter->queued) {
        state->RemoveLocked(*waiter, fired);
        refuse = true;
      }
    }
    RunGranted(fired);
    if (refuse) waiter->done(false);
  });

  std::unique_lock<std::mutex> lock(s.mu);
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
  waiter->pos = s.waiters.insert(s.waiters.end(), waiter);
  waiter->queued = true;
  return Admission::kQueued;
}

bool Limiter::TryAcquire(int64_t n) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.FitsNowLocked(n)) return false;
  s.used += n;
  return true;
}

void Limiter::Release(int64_t n) {
  State& s = *state_;
  Fired fired;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.used -= n;
    s.AdmitLocked(fired);
  }
  RunGranted(fired);
}

}  // namespace quarnix
