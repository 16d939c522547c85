// UnixSocketListener: where the RPC server accepts the host's connections.
//
// The serving code attaches the listener to the server builder before the
// server is built, tells it once the server runs, and closes it when serving
// has ended.
//
// Thread-safety: Attach, ListenDirectly and Started are called by the
// start-up thread only;
// Close may be called from any thread, more than once.
#ifndef QUARNIX_HOST_SERVING_LISTENER_H_
#define QUARNIX_HOST_SERVING_LISTENER_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "base/result.h"

namespace quarnix {

// A unix-domain stream socket in a fresh file "plugin<random uint32>" of a
// directory, optionally handed to a group with mode 0660.
class UnixSocketListener {
 public:
  // Reserves the socket path: creates the file exclusively with mode 0600
  // (trying another number when the name is taken), closes and deletes it.
  // `group` is empty or a decimal group ID or a group name; it is resolved
  // here so that a bad value fails before anything listens.
  static Result<std::unique_ptr<UnixSocketListener>> Create(const std::string& dir, const std::string& group);
  ~UnixSocketListener();

  // The network and address written into the handshake line.
  std::string network() const { return "unix"; }
  std::string address() const { return path_; }

  // Adds the listening port to `builder`, secured by `credentials`.
  void Attach(grpc::ServerBuilder& builder, std::shared_ptr<grpc::ServerCredentials> credentials);
  // Instead of Attach, in the multiplexed connection mode: listens on the
  // socket path itself and returns the listening descriptor (close-on-exec,
  // owned by the caller).
  Result<int> ListenDirectly();
  // Called once the server has been built and started: checks that the
  // socket is bound, then applies the group and mode 0660.
  Error Started(grpc::Server& server);
  // Stops listening for good and removes the socket file.
  void Close();

 private:
  UnixSocketListener(std::string path, std::optional<gid_t> gid) : path_(std::move(path)), gid_(gid) {}

  const std::string path_;
  const std::optional<gid_t> gid_;
  int selected_port_ = 0;
  bool listening_directly_ = false;
  std::atomic<bool> closed_{false};
};

// The group ID named by a PLUGIN_UNIX_SOCKET_GROUP value: the number itself
// when it is a decimal integer, else the ID of the group of that name.
Result<gid_t> ResolveSocketGroup(const std::string& group);

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_LISTENER_H_
