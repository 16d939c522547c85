#include "host/serving/broker.h"

namespace quarnix {

// One StartStream call: reads until the host stops sending or the call ends,
// and never writes.
class Broker::Stream : public grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo> {
 public:
  Stream(Broker* broker, grpc::CallbackServerContext* context) : broker_(broker), context_(context) {
    if (broker_->closed()) {
      Finish(grpc::Status::OK);
      return;
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      broker_->Hold(in_);
      StartRead(&in_);
      return;
    }
    // The call's end and the broker's end are normal; the host closing its
    // sending side is a failed read, reported as such.
    if (context_->IsCancelled() || broker_->closed()) {
      Finish(grpc::Status::OK);
    } else {
      Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "EOF"));
    }
  }
  void OnDone() override { delete this; }

 private:
  Broker* const broker_;
  grpc::CallbackServerContext* const context_;
  plugin::ConnInfo in_;
};

grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>* Broker::Service::StartStream(
    grpc::CallbackServerContext* context) {
  return new Stream(broker_, context);
}

Broker::~Broker() { Close(); }

void Broker::Start() {
  MutexLock lock(mu_);
  if (!closed_ && !dispatcher_.joinable()) dispatcher_ = std::thread([this] { dispatch(); });
}

void Broker::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    held_.clear();
  }
  changed_.notify_all();
  if (dispatcher_.joinable() && dispatcher_.get_id() != std::this_thread::get_id()) dispatcher_.join();
}

bool Broker::closed() {
  MutexLock lock(mu_);
  return closed_;
}

void Broker::Hold(const plugin::ConnInfo& info) {
  const bool knock = info.has_knock() && info.knock().knock() && !info.knock().ack();
  {
    MutexLock lock(mu_);
    if (closed_) return;
    held_.emplace(knock ? Clock::time_point::max() : Clock::now() + kBrokerHoldTime, info);
  }
  changed_.notify_all();
}

size_t Broker::HeldCount() {
  MutexLock lock(mu_);
  return held_.size();
}

void Broker::dispatch() {
  MutexLock lock(mu_);
  while (!closed_) {
    // Drop what has waited long enough; nobody here ever takes a message.
    const Clock::time_point now = Clock::now();
    held_.erase(held_.begin(), held_.upper_bound(now));
    if (held_.empty() || held_.begin()->first == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, held_.begin()->first);
    }
  }
}

}  // namespace quarnix
