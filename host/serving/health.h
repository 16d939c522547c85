// HealthService: the standard `grpc.health.v1.Health` service.
//
// The empty service name is SERVING from the start; more names are set with
// SetServing before the server starts. Check answers SERVING for a known name
// and NOT_FOUND "unknown service" otherwise. Watch sends the current status
// (SERVICE_UNKNOWN for an unknown name) and then holds the call open, since
// statuses do not change while serving; it ends with CANCELLED "Stream has
// ended." when the host ends it.
//
// Thread-safety: SetServing must happen before serving starts; the handlers
// may then run on any number of threads.
#ifndef QUARNIX_HOST_SERVING_HEALTH_H_
#define QUARNIX_HOST_SERVING_HEALTH_H_

#include <set>
#include <string>

#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace quarnix {

class HealthService : public grpc::health::v1::Health::CallbackService {
 public:
  HealthService() { serving_.insert(""); }

  void SetServing(const std::string& service) { serving_.insert(service); }

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context, const grpc::health::v1::HealthCheckRequest* request) override;

 private:
  std::set<std::string> serving_;
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_HEALTH_H_
