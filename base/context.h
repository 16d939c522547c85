// Context carries a call's cancellation and deadline, and the few call-scoped
// values that the runtime attaches (tenant ID, endpoint name, RPC metadata).
//
// A Context ends once: when Cancel() is called, when its deadline passes, or
// when its parent ends. Err() then reports why: an Error marked
// kCancelled with the message "context canceled", or kDeadlineExceeded with
// "context deadline exceeded". Waiters are woken through OnDone callbacks, so
// nobody polls.
//
// Thread-safe: any thread may cancel, query or register callbacks.
#ifndef QUARNIX_BASE_CONTEXT_H_
#define QUARNIX_BASE_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace quarnix {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using Metadata = std::multimap<std::string, std::string>;  // lower-case keys

  // A context that never ends.
  static std::shared_ptr<Context> Background();
  // A child that ends with its parent or when cancelled.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // A child that also ends at `deadline`.
  static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent, Clock::time_point deadline);

  ~Context();

  void Cancel();
  bool Done() const;
  // Ok while the context is live; afterwards the cancellation or deadline error.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // already ended). Returns an ID for RemoveOnDone. Callbacks run without
  // the context's lock held and must not block.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  // Call-scoped values, set by the protocol layer before the call runs and
  // read-only afterwards.
  std::string tenant_id;
  std::string endpoint;  // "queryData", "checkHealth", ...
  Metadata metadata;

 private:
  Context() = default;
  void End(Error why) const;

  std::shared_ptr<Context> parent_;
  uint64_t parent_callback_ = 0;
  std::optional<Clock::time_point> deadline_;

  mutable Mutex mu_;
  mutable Error err_ GUARDED_BY(mu_);
  mutable uint64_t next_id_ GUARDED_BY(mu_) = 1;
  mutable std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  mutable std::shared_ptr<void> timer_;  // the deadline watcher, if any
};

}  // namespace quarnix

#endif  // QUARNIX_BASE_CONTEXT_H_
