#include "base/context.h"

#include <condition_variable>
#include <thread>
#include <utility>

namespace quarnix {

namespace {

// One process-wide thread ends contexts at their deadlines, so a call with a
// deadline costs a map entry rather than a thread. Entries are removed when
// their context goes away first.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: lives as long as the process
    return *timer;
  }

  uint64_t Schedule(Context::Clock::time_point when, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    const uint64_t id = next_id_++;
    const bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), std::move(fn));
    if (earliest) wake_.notify_one();
    return id;
  }

  void Cancel(Context::Clock::time_point when, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // Copy the deadline: Cancel may erase the entry while we wait.
      const Context::Clock::time_point when = first->first.first;
      if (Context::Clock::now() < when) {
        wake_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;                        // guarded by mu_
  uint64_t next_id_ = 1;                        // guarded by mu_
  std::map<Key, std::function<void()>> entries_;  // guarded by mu_
};

// Removes a scheduled deadline when its context is destroyed first.
struct DeadlineEntry {
  Context::Clock::time_point when;
  uint64_t id = 0;
  ~DeadlineEntry() { DeadlineTimer::Get().Cancel(when, id); }
};

Error CanceledError() {
  return Error::New("context canceled").Mark(ErrorKind::kCancelled);
}

Error DeadlineExceededError() {
  return Error::New("context deadline exceeded").Mark(ErrorKind::kDeadlineExceeded);
}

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

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline) {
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
  entry->when = deadline;
  entry->id = DeadlineTimer::Get().Schedule(deadline, [weak] {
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
  std::lock_guard<std::mutex> lock(mu_);
  return !err_.ok();
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(id);
}

void Context::End(Error why) const {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_.ok()) return;
    err_ = std::move(why);
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace quarnix
