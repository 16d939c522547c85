// Instance: what the instance cache keeps per data source, and the handlers
// an instance may offer. The dispatch asks for each capability before use; a
// missing one is answered "unimplemented" to the host.
//
// Implementations must tolerate concurrent calls from many host requests, and
// Dispose() while calls are still in flight on the instance.
#ifndef QUARNIX_HOST_INSTANCE_H_
#define QUARNIX_HOST_INSTANCE_H_

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "host/records.h"

namespace quarnix {

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  // Failures of single queries travel inside the response; an error here
  // fails the whole call.
  virtual Result<HostQueryResponse> QueryData(const Context& ctx, const HostQueryRequest& req) = 0;
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  // On failure both a result and an error may come back; the error wins.
  virtual HealthResult CheckHealth(const Context& ctx, const HealthRequest& req, Error* error) = 0;
};

class Disposer {
 public:
  virtual ~Disposer() = default;
  // Releases resources; may be called more than once.
  virtual void Dispose() = 0;
};

class Instance {
 public:
  virtual ~Instance() = default;
  // Each returns nullptr when the instance does not offer the capability.
  virtual QueryDataHandler* AsQueryDataHandler() { return nullptr; }
  virtual CheckHealthHandler* AsCheckHealthHandler() { return nullptr; }
  virtual Disposer* AsDisposer() { return nullptr; }
};

// The instance factory handed to the instance cache by the entry point.
using InstanceFactory =
    std::function<Result<std::shared_ptr<Instance>>(const Context& ctx, const InstanceSettings& settings)>;

}  // namespace quarnix

#endif  // QUARNIX_HOST_INSTANCE_H_
