// The RPC server metrics: an interceptor that counts and times every call of
// every service the server has (the five grpc_server_* families), labelled
// with the method kind ("unary", "client_stream", "server_stream",
// "bidi_stream"), the service and the method, and for finished calls the
// name of the final status code ("OK", "Canceled", "Unknown", ...).
//
// A unary call counts one message received and one sent, the latter also
// when the call fails; streaming calls count the messages that pass. Calls
// of methods the server does not have are not counted.
//
// Thread-safe.
#ifndef QUARNIX_HOST_RPC_METRICS_H_
#define QUARNIX_HOST_RPC_METRICS_H_

#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <string_view>

#include "diagnostics/grpc_codes.h"
#include "host/service_directory.h"

namespace quarnix {

// The factory to hand to the server builder; `directory` must outlive it.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewRpcMetricsInterceptorFactory(
    const ServiceDirectory* directory);

}  // namespace quarnix

#endif  // QUARNIX_HOST_RPC_METRICS_H_
