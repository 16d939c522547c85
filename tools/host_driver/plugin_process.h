// PluginProcess starts the plugin executable the way the host does and gives
// the gRPC channel to it:
//
//   1. start the executable with a clean environment: the cookie variable
//      grafana_plugin_type=datasource, PLUGIN_PROTOCOL_VERSIONS=2, PATH, TMPDIR
//      when set, the proxy and trust-store variables, and any extra NAME=VALUE
//      entries the caller adds;
//   2. read the one handshake line on its standard output (bounded wait; a
//      process that exits or prints something else is a clear error that
//      quotes the last lines of its standard error);
//   3. connect over the unix socket the line names (or the TCP address of a
//      standalone server the line points to) and wait until the channel is up;
//   4. at the end, call plugin.GRPCController/Shutdown, wait for the process
//      to exit (bounded) and kill it by its PID as a last resort.
//
// Connect instead reaches a standalone server by its TCP address directly;
// no process is started and none is shut down.
//
// Thread-safety: the channel may be used from any thread; Shutdown and the
// destructor from one thread.
#ifndef QUARNIX_TOOLS_HOST_DRIVER_PLUGIN_PROCESS_H_
#define QUARNIX_TOOLS_HOST_DRIVER_PLUGIN_PROCESS_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/serving/session/testing/host_side.h"
#include "tools/host_driver/child_process.h"

namespace quarnix::driver {

// The fields of the handshake line "1|2|unix|/tmp/plugin123|grpc|[cert][|true]".
struct Handshake {
  std::string network;      // "unix" or "tcp"
  std::string address;      // socket path, or host:port
  std::string server_cert;  // base64 DER in mutual-TLS mode, else empty
  bool multiplex = false;
};

Result<Handshake> ParseHandshakeLine(std::string_view line);

// The environment the plugin starts with: the cookie and protocol variables,
// the pass-through variables found in `parent` (a NULL-terminated environ
// array), then `extra` (NAME=VALUE entries, later ones win).
std::vector<std::string> PluginEnvironment(char* const* parent, const std::vector<std::string>& extra);

struct LaunchOptions {
  std::string executable;
  std::vector<std::string> extra_env;
  std::chrono::milliseconds start_timeout{20000};
  // The multiplexed connection mode: PLUGIN_MULTIPLEX_GRPC=true, and the
  // channel runs inside a stream of the driver's one connection.
  bool multiplex = false;
  ChildProcess::LineSink log_sink;  // the plugin's standard error lines; may be empty
};

class PluginProcess {
 public:
  static Result<std::unique_ptr<PluginProcess>> Launch(const LaunchOptions& options);
  static Result<std::unique_ptr<PluginProcess>> Connect(std::string_view address, std::chrono::milliseconds timeout);

  // Shuts down if Shutdown was not called.
  ~PluginProcess();

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // The PID of the started plugin, or -1 after Connect.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The socket path of the handshake line, or empty.
  const std::string& socket_path() const { return socket_path_; }

  // Ends the plugin (see above). Fails when the plugin had to be killed or
  // exited with a non-zero status; the message says which.
  Error Shutdown(std::chrono::milliseconds timeout);

 private:
  PluginProcess() = default;

  std::unique_ptr<ChildProcess> child_;
  // Multiplexed: carries the channel's connections as streams.
  std::unique_ptr<session::hostside::StreamBridge> bridge_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string socket_path_;
  bool standalone_target_ = false;  // the plugin pointed us at a standalone server
  bool shut_down_ = false;
};

}  // namespace quarnix::driver

#endif  // QUARNIX_TOOLS_HOST_DRIVER_PLUGIN_PROCESS_H_
