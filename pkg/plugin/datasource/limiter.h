// Limiter is a weighted counting semaphore: it hands out up to `capacity`
// units, and callers that must wait are served strictly in the order in
// which they asked. A waiter whose call context ends gives up promptly (it is
// woken by the context, not by polling); a caller whose context has already
// ended is refused even when units are free.
//
// A request for more units than the capacity (any request at all when the
// capacity is below 1) can never be served and waits until its context ends;
// it holds up the waiters behind it only while it waits, like any head of the
// queue.
//
// Units can also be asked for without blocking a thread (Enqueue): the
// request keeps its place in the same line and a callback learns the outcome.
//
// Thread-safe: any number of threads may acquire and release concurrently.
// The limiter must outlive its acquired units, but a context callback that
// fires after Acquire has returned is harmless.
#ifndef QUARNIX_PKG_PLUGIN_DATASOURCE_LIMITER_H_
#define QUARNIX_PKG_PLUGIN_DATASOURCE_LIMITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace quarnix {

class Limiter {
 public:
  explicit Limiter(int64_t capacity);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;
  ~Limiter();

  // Takes `n` units, waiting as long as needed. Returns ok once they are
  // held, or the context's error (nothing held) when the context ended first.
  Error Acquire(const Context& ctx, int64_t n = 1);

  enum class Admission { kGranted, kRefused, kQueued };

  // Asks for `n` units without waiting. kGranted: the units are held now.
  // kRefused: the context has ended and nothing is held. kQueued: the request
  // keeps its place in line and `done` runs exactly once later, with true
  // once the units are held or with false when the context ended first. It
  // runs on the thread that released the units or ended the context (which
  // may be before Enqueue has returned), without the limiter's lock held,
  // and must not block. `ctx` must stay alive until `done` has run.
  Admission Enqueue(const Context& ctx, int64_t n, std::function<void(bool granted)> done);

  // Takes `n` units only if that needs no wait.
  bool TryAcquire(int64_t n = 1);

  // Gives back `n` units and admits the waiters that now fit, in order; the
  // `done` callbacks of queued requests that get their units run here.
  void Release(int64_t n = 1);

  int64_t capacity() const;
  // How many callers are queued right now (for tests and diagnostics).
  size_t waiting() const;

 private:
  struct State;  // shared with context callbacks, which may outlive a wait
  std::shared_ptr<State> state_;
};

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_DATASOURCE_LIMITER_H_
