// Serve: the start-up handshake with the host and serving until the host
// asks the process to stop.
//
// In order: the cookie check (refusal ends the process with status 1), the
// protocol versions, the unix socket, mutual TLS when the host sent a client
// certificate, the pipes for the redirected standard streams (failure ends
// the process with status 1), the RPC server with the handshake-layer
// services and the data-source services, the handshake line on standard
// output, the interrupt watcher and the redirection of the standard streams.
// Serve then waits until `plugin.GRPCController/Shutdown` stops the server.
// When PLUGIN_MULTIPLEX_GRPC is true, the server's connections are the
// streams of the host's one connection instead (MultiplexListener), and the
// end of that connection's session ends serving too, with the "grpc server"
// error record.
// A listener or registration failure is logged and Serve returns without a
// handshake line.
//
// Serve is called once per process, from the main thread.
#ifndef QUARNIX_HOST_SERVING_SERVE_H_
#define QUARNIX_HOST_SERVING_SERVE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include "base/error.h"

namespace quarnix {

// The largest request message the plugin's server accepts, in bytes (16 MiB),
// unless the options say otherwise; larger ones are refused by the transport.
inline constexpr int kDefaultMaxReceiveMessageSize = 16 * 1024 * 1024;

using InterceptorFactories = std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>;

struct ServeOptions {
  // Registers the data-source services on the builder; they must outlive the
  // server. A failure ends start-up as a "protocol init" error.
  std::function<Error(grpc::ServerBuilder& builder)> register_services;
  // Makes the interceptors every call passes through, outermost first;
  // called after registerServices. May be empty.
  std::function<InterceptorFactories()> interceptors;
  // Largest request message; zero or negative means 16 MiB.
  int max_receive_message_size = 0;
  // Largest response message; zero or negative leaves the library's limit.
  int max_send_message_size = 0;
};

// Applies the server-wide settings of `options` (message limits and
// interceptors) to `builder`, after the services are registered. Shared with
// the standalone server.
void ConfigureServer(grpc::ServerBuilder& builder, const ServeOptions& options);

// How long the stop waits for the calls it cancelled to end.
inline constexpr std::chrono::seconds kStopGrace{1};

enum class ServeEnd {
  // Start-up failed after the cookie check; no handshake line was written.
  kNotServed,
  // Serving stopped and every call has ended.
  kStopped,
  // Serving stopped, but handlers of cancelled calls were still busy after
  // kStopGrace (a search in flight, say). The server and its services stay
  // alive for them, and so must everything the registered services use: the
  // caller ends the process with std::_Exit once its last records are
  // written, instead of unwinding.
  kCallsAbandoned,
};

// Runs the handshake and serves until shutdown (see the file comment).
ServeEnd Serve(const ServeOptions& options);

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_SERVE_H_
