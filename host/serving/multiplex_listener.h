// MultiplexListener: where the RPC server gets its connections in the
// multiplexed connection mode (PLUGIN_MULTIPLEX_GRPC true).
//
// Serve() accepts the first connection on the socket, within
// kFirstConnectionWait, runs a session over it (host/serving/session) and
// hands every stream the host opens to the RPC server as a connection of
// its own: the stream's socket goes to the server's external connection
// acceptor, which secures it with the server's credentials, so TLS runs
// inside each stream in mutual-TLS mode. The listening socket is closed once
// the first connection has come: no later one is accepted. Streams are
// never opened from our side, and a knock on the broker changes nothing
// here. When the session ends (the host closed the connection, a protocol
// error, a keepalive timeout) or Close() is called, Serve() returns why,
// every stream closed by force.
//
// Thread-safety: Attach is called before the server is built, Serve by one
// thread once it runs; Close may be called from any thread, more than once.
#ifndef QUARNIX_HOST_SERVING_MULTIPLEX_LISTENER_H_
#define QUARNIX_HOST_SERVING_MULTIPLEX_LISTENER_H_

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "diagnostics/log.h"
#include "host/serving/session/session.h"

namespace quarnix {

// How long serving waits for the host's connection.
inline constexpr std::chrono::seconds kFirstConnectionWait{5};
// Why serving ends when it did not come.
inline constexpr std::string_view kNoConnectionText = "timed out waiting for connection to be established";

class MultiplexListener {
 public:
  // Takes `listen_fd`, listening on `address`, also when it fails; `logger`
  // is the serving logger (the session's own lines go through a sub-logger
  // of it). Error: "multiplexed connection: eventfd: <why>" when the
  // descriptor through which Close wakes Serve cannot be made.
  static Result<std::unique_ptr<MultiplexListener>> Create(int listen_fd, std::string address, Logger logger);
  // Close(), then waits for the session's threads.
  ~MultiplexListener();

  MultiplexListener(const MultiplexListener&) = delete;
  MultiplexListener& operator=(const MultiplexListener&) = delete;

  // Makes the server accept the streams, secured by `credentials`.
  void Attach(grpc::ServerBuilder& builder, std::shared_ptr<grpc::ServerCredentials> credentials);

  // Serves the streams of the first connection until the session ends;
  // returns the reason.
  Error Serve();

  // Closes the listening socket and the session.
  void Close();

 private:
  MultiplexListener(int listen_fd, int wake_fd, std::string address, Logger logger);

  const std::string address_;
  const Logger logger_;
  const int wake_fd_;  // Close() wakes the wait for the first connection
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;

  Mutex mu_;
  int listen_fd_ GUARDED_BY(mu_);  // -1 once closed
  bool closed_ GUARDED_BY(mu_) = false;
  std::unique_ptr<session::Session> session_ GUARDED_BY(mu_);
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_MULTIPLEX_LISTENER_H_
