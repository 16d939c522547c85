/*
 * Answers health queries from a set of service names: a name in the set is serving, another is
 * unknown. Check finishes its call at once, while Watch hands the call to a WatchStream that sends
 * one status and waits for the cancel. The handlers read the set without a lock, so it must be
 * complete before they run.
 */
#include "host/serving/health.h"

#include "base/mutex.h"

namespace quarnix {
namespace {

using grpc::health::v1::HealthCheckResponse;

const grpc::Status kStreamEnded(grpc::StatusCode::CANCELLED, "Stream has ended.");

// One Watch call: the first status, then nothing until the call ends.
class WatchStream : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  explicit WatchStream(HealthCheckResponse::ServingStatus status) {
    response_.set_status(status);
    // Marks the write as under way, so that a cancel arriving meanwhile leaves the finish to
    // OnWriteDone.
    writing_ = true;
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    MutexLock lock(mu_);
    writing_ = false;
    // After a good write with no cancel nothing is started, which is what keeps the call open.
    if (!ok || cancelled_) FinishLocked();
  }
  void OnCancel() override {
    MutexLock lock(mu_);
    cancelled_ = true;
    if (!writing_) FinishLocked();
  }
  // Watch made this object with new, and OnDone is the last callback, so it frees itself here.
  void OnDone() override { delete this; }

 private:
  void FinishLocked() REQUIRES(mu_) {
    if (finished_) return;
    finished_ = true;
    Finish(kStreamEnded);
  }

  HealthCheckResponse response_;
  Mutex mu_;
  bool writing_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* context,
                                               const grpc::health::v1::HealthCheckRequest* request,
                                               HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (serving_.count(request->service()) == 0) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
  } else {
    response->set_status(HealthCheckResponse::SERVING);
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext* /*context*/, const grpc::health::v1::HealthCheckRequest* request) {
  return new WatchStream(serving_.count(request->service()) != 0 ? HealthCheckResponse::SERVING
                                                                 : HealthCheckResponse::SERVICE_UNKNOWN);
}

}  // namespace quarnix
