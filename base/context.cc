#include "base/context.h"

#include <utility>

#include "base/timer_thread.h"

namespace quarnix {

namespace {

// One process-wide timer thread ends contexts at their deadlines, so a call
// with a deadline costs a map entry rather than a thread. Never destroyed:
// contexts may end or go away while the process exits.
TimerThread& DeadlineTimer() {
  static TimerThread* timer = new TimerThread("deadline-timer");
  return *timer;
}

// Removes a scheduled deadline when its context is destroyed first.
struct DeadlineEntry {
  TimerThread::TaskId id;
  ~DeadlineEntry() { DeadlineTimer().Cancel(id); }
};

Error CanceledError() { return Error::New("context canceled").Mark(ErrorKind::kCancelled); }

Error DeadlineExceededError() { return Error::New("context deadline exceeded").Mark(ErrorKind::kDeadlineExceeded); }

}  // namespace

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context>* background = new std::shared_ptr<Context>(new Context());
  return *background;
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> child(new Context());
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  // The background context never ends, so children need not listen to it
  // (and must not pile callbacks onto it).
  if (parent != Background()) {
    std::weak_ptr<Context> weak = child;
    child->parent_callback_ = parent->OnDone([weak, parent = parent.get()] {
      if (auto c = weak.lock()) c->End(parent->Err());
    });
  }
  return child;
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent, Clock::time_point deadline) {
  std::shared_ptr<Context> child = WithCancel(parent);
  if (child->deadline_.has_value() && *child->deadline_ <= deadline) {
    return child;  // the parent's earlier deadline ends the child first
  }
  child->deadline_ = deadline;
  if (child->Done()) return child;
  if (deadline <= Clock::now()) {
    child->End(DeadlineExceededError());
    return child;
  }
  std::weak_ptr<Context> weak = child;
  auto entry = std::make_shared<DeadlineEntry>();
  entry->id = DeadlineTimer().Schedule(deadline, [weak] {
    if (auto c = weak.lock()) c->End(DeadlineExceededError());
  });
  child->timer_ = std::move(entry);
  return child;
}

Context::~Context() {
  if (parent_ != nullptr && parent_callback_ != 0) parent_->RemoveOnDone(parent_callback_);
}

void Context::Cancel() { End(CanceledError()); }

bool Context::Done() const {
  MutexLock lock(mu_);
  return !err_.ok();
}

Error Context::Err() const {
  MutexLock lock(mu_);
  return err_;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    MutexLock lock(mu_);
    if (err_.ok()) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  MutexLock lock(mu_);
  callbacks_.erase(id);
}

void Context::End(Error why) const {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    MutexLock lock(mu_);
    if (!err_.ok()) return;
    err_ = std::move(why);
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace quarnix
