// DataSourceServices serves the plugin's five pluginv2 services (Data,
// Diagnostics, Resource, Stream, ResourceConversion) on a gRPC server.
//
// Each call runs on a thread of the services' own executor, with its
// incoming RPC span active there (rpc_tracing.h): the request is decoded
// into its record, handed with the call context to the instance the
// call names (through the InstanceManager), and the result is encoded, or
// the call ends with a status. Every call runs under the panic guard;
// requests with an endpoint name are reported by a RequestTracker.
// CollectMetrics answers the metric registry's exposition and involves no
// instance.
//
// The call context ends when the host cancels the call, when the call's
// deadline passes (then reporting the deadline error) or when the
// connection closes; the RPC library tells us at once, nobody polls.
//
// Register() also installs the answer for methods the server does not
// have: status 12 (UNIMPLEMENTED) with "unknown service <service>" or
// "unknown method <method> for service <service>", as gRPC servers of the
// host's world word it. pluginv2.AdmissionControl is not served and gets
// that answer. It takes the server's single generic-service slot.
//
// Lifetime: the object must outlive every server it was registered with.
// Thread-safe.
#ifndef QUARNIX_HOST_SERVICES_H_
#define QUARNIX_HOST_SERVICES_H_

#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <string_view>
#include <vector>

#include "host/instance_manager.h"

namespace quarnix {

// The one method whose handler takes the request's bytes as they came (a
// byte buffer) instead of a protobuf message.
inline constexpr std::string_view kRawBytesMethod = "/pluginv2.Data/QueryData";

class DataSourceServices {
 public:
  explicit DataSourceServices(std::shared_ptr<InstanceManager> instances);
  ~DataSourceServices();

  DataSourceServices(const DataSourceServices&) = delete;
  DataSourceServices& operator=(const DataSourceServices&) = delete;

  // Registers the five services and the unknown-method answer with `builder`.
  void Register(grpc::ServerBuilder& builder);

  // The interceptor factories every server of the plugin needs (the
  // incoming RPC spans while tracing is on, then the RPC metrics), for
  // builder.experimental().SetInterceptorCreators(); add any others to the
  // same list. Call after Register.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> InterceptorFactories();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Creates the services for `instances`, registers them with `builder` and
// sets the interceptor list to InterceptorFactories().
std::unique_ptr<DataSourceServices> RegisterDataSourceServices(grpc::ServerBuilder& builder,
                                                               std::shared_ptr<InstanceManager> instances);

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVICES_H_
