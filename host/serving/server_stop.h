// ServerStop stops an RPC server at once and lets its owner wait a bounded
// time for the end.
//
// The stop (grpc::Server::Shutdown with an immediate deadline, which closes
// the listening ports and every connection and cancels every call, then
// grpc::Server::Wait) lasts until the handlers of the cancelled calls have
// returned, which a handler busy with a search delays until the search
// ends. It therefore runs on a thread of its own, and the owner waits on
// ended() as long as it likes. An owner that gives up destroys its
// ServerStop: the thread then finishes on its own. It shares only the
// future's state with the owner, which lives as long as either side holds
// it; the server itself must stay alive until the process ends.
//
// Thread-safety: ended() may be called from any thread.
#ifndef QUARNIX_HOST_SERVING_SERVER_STOP_H_
#define QUARNIX_HOST_SERVING_SERVER_STOP_H_

#include <future>
#include <thread>

#include <grpcpp/server.h>

namespace quarnix {

class ServerStop {
 public:
  // Starts the stop of `server`.
  explicit ServerStop(grpc::Server& server);
  // Joins the stopping thread when the stop has ended; otherwise leaves it
  // to finish on its own.
  ~ServerStop();

  ServerStop(const ServerStop&) = delete;
  ServerStop& operator=(const ServerStop&) = delete;

  // Ready once every call has ended and the server has stopped.
  const std::shared_future<void>& ended() const { return ended_; }

 private:
  std::shared_future<void> ended_;
  std::thread thread_;
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_SERVER_STOP_H_
