/*
 * Waits for one connection on a socket that already listens, runs a session over it and passes
 * each of its streams to the RPC server as a connection. Attach must come first, since Serve uses
 * the acceptor it obtains. Serve blocks its thread, and Close, called from another, reaches it
 * through the eventfd while it waits for the connection and through the session afterwards. The
 * closed flag, the session pointer and the listening descriptor are shared between them under mu_.
 */
#include "host/serving/multiplex_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarnix {

Result<std::unique_ptr<MultiplexListener>> MultiplexListener::Create(int listen_fd, std::string address,
                                                                     Logger logger) {
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    Error error = Error::FromErrno(errno, "multiplexed connection: eventfd");
    ::close(listen_fd);
    return error;
  }
  return std::unique_ptr<MultiplexListener>(
      new MultiplexListener(listen_fd, wake_fd, std::move(address), std::move(logger)));
}

MultiplexListener::MultiplexListener(int listen_fd, int wake_fd, std::string address, Logger logger)
    : address_(std::move(address)), logger_(std::move(logger)), wake_fd_(wake_fd), listen_fd_(listen_fd) {}

MultiplexListener::~MultiplexListener() {
  Close();
  std::unique_ptr<session::Session> session;
  {
    MutexLock lock(mu_);
    session = std::move(session_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // Destroyed after the lock is released, so that mu_ is not held while the session's threads are
  // waited for.
  session.reset();
  ::close(wake_fd_);
}

void MultiplexListener::Attach(grpc::ServerBuilder& builder, std::shared_ptr<grpc::ServerCredentials> credentials) {
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, std::move(credentials));
}

void MultiplexListener::Close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  // There is no session before Serve has stored one or after it has taken it back. In the first
  // case Serve finds closed_ set and closes the session itself.
  if (session_ != nullptr) session_->Close();
  const uint64_t one = 1;
  // Nothing reads the counter back, so wake_fd_ stays readable and a Close made before Serve polls
  // is not lost.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

Error MultiplexListener::Serve() {
  int listen_fd;
  {
    MutexLock lock(mu_);
    listen_fd = listen_fd_;
  }
  logger_.Debug("accepting initial connection", {"addr", address_});
  pollfd waits[2] = {{listen_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + kFirstConnectionWait;
  int conn = -1;
  while (conn < 0) {
    // Rounded up, so that a rest of 0.4 ms becomes a wait of 1 ms and not a timeout before the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = left.count() > 0 ? ::poll(waits, 2, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    // Looked at before the other results, so Close wins over a connection that arrives at the same
    // time.
    if (waits[1].revents != 0) return Error::New(std::string(session::kEndClosed));
    if (ready == 0) return Error::New(std::string(kNoConnectionText));
    if (ready < 0) return Error::FromErrno(errno, "accept");
    conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // These errors leave the listening socket usable, for instance when the peer gave up before
    // the accept. The loop then waits for what is left of the same deadline.
    if (conn < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      return Error::FromErrno(errno, "accept");
    }
  }
  {
    // Only the first connection is ever served.
    MutexLock lock(mu_);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  logger_.Debug("initial server connection accepted", {"addr", address_});

  session::SessionOptions options;
  options.logger = logger_.Derive({"@module", "multiplex"});
  Result<std::unique_ptr<session::Session>> started = session::Session::Start(conn, std::move(options));
  if (!started.ok()) return started.error();
  // The loop below uses this plain pointer without mu_, because holding the lock during Accept
  // would block Close.
  session::Session* session = started->get();
  {
    MutexLock lock(mu_);
    session_ = std::move(started).value();
    if (closed_) session->Close();
  }
  while (true) {
    Result<int> stream = session->Accept();
    if (!stream.ok()) {
      // The session has ended: its threads go with it, now.
      std::unique_ptr<session::Session> ended;
      {
        // With the pointer moved out under the lock, Close can no longer reach a session that is
        // being destroyed; the destruction itself happens after the lock is released.
        MutexLock lock(mu_);
        ended = std::move(session_);
      }
      return stream.error();
    }
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
    connection.fd = *stream;  // the server owns it from here, also when it refuses it
    acceptor_->HandleNewConnection(&connection);
  }
}

}  // namespace quarnix
