// The incoming RPC span of every call the server receives, the metrics,
// health and unknown-method calls included: an interceptor, installed only
// while tracing is on (tracing.h).
//
// The span starts when the call's metadata has arrived, continuing the
// trace context that the propagator reads from that metadata (else it
// starts a trace). Name: the full method name without its leading "/"
// ("pluginv2.Data/QueryData"); kind server; attributes "rpc.system"
// ("grpc"), "rpc.service" and "rpc.method"; when the response headers are
// sent and the peer is a host and a port (never on the unix socket), the
// peer as semantic conventions 1.17.0 name it ("net.sock.peer.addr" and
// "net.sock.peer.port" for an IP address, else "net.peer.name" and
// "net.peer.port"); one event "message" per message received and sent of
// the services' methods ("message.type" RECEIVED or SENT, "message.id"
// counting from 1 per direction, "message.compressed_size" and
// "message.uncompressed_size", the same: we do not compress); and at the end
// "rpc.grpc.status_code", with the status error and the status message for
// the codes 2, 4, 12, 13, 14 and 15. A call that ends without sending a
// status (the host went away) ends its span as cancelled (1).
//
// The call's handler finds its call's span through IncomingRpcSpanOf and
// makes it active on the thread that runs the call (active_span.h), so the
// request span becomes its child and the CPU profile sees it as the local
// root.
//
// Thread-safety: the factory and IncomingRpcSpanOf may be used from any
// thread.
#ifndef QUARNIX_HOST_RPC_TRACING_H_
#define QUARNIX_HOST_RPC_TRACING_H_

#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <optional>
#include <string>

#include "diagnostics/tracing/span_context.h"
#include "host/service_directory.h"

namespace quarnix {

// The factory to hand to the server builder, or nullptr while tracing is
// off; `directory` (the methods whose messages are protobuf messages) must
// outlive it.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewRpcTracingInterceptorFactory(
    const ServiceDirectory* directory);

struct IncomingRpcSpan {
  tracing::SpanContext context;
  std::string name;
};

// The span of the call whose server context is `call`, while the call runs;
// nullopt when it has none (tracing off).
std::optional<IncomingRpcSpan> IncomingRpcSpanOf(const grpc::ServerContextBase* call);

}  // namespace quarnix

#endif  // QUARNIX_HOST_RPC_TRACING_H_
