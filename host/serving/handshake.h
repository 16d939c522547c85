// The start-up handshake with the host: the constants both sides agree on,
// the reading of the handshake environment variables, and the one line that
// tells the host where to connect.
//
// Everything here is a pure function of its arguments (the environment is
// read by the caller), so any thread may use it.
#ifndef QUARNIX_HOST_SERVING_HANDSHAKE_H_
#define QUARNIX_HOST_SERVING_HANDSHAKE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnix {

inline constexpr std::string_view kCookieKey = "grafana_plugin_type";
inline constexpr std::string_view kCookieValue = "datasource";
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;
inline constexpr std::string_view kProtocolName = "grpc";
inline constexpr std::string_view kSocketFilePrefix = "plugin";

// Written to standard error when the process was not started by a host.
inline constexpr std::string_view kRefusalText =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// The handshake variables as the host set them; absent and empty are the same
// for all of them except where noted.
struct HandshakeEnv {
  std::string cookie;             // grafana_plugin_type
  std::string protocol_versions;  // PLUGIN_PROTOCOL_VERSIONS
  std::string socket_dir;         // PLUGIN_UNIX_SOCKET_DIR
  std::string tmp_dir;            // TMPDIR
  std::string socket_group;       // PLUGIN_UNIX_SOCKET_GROUP
  std::string client_cert;        // PLUGIN_CLIENT_CERT
  std::string multiplex;          // PLUGIN_MULTIPLEX_GRPC: non-empty adds the handshake's seventh field

  // Reads the variables from the process environment.
  static HandshakeEnv FromProcess();
};

// True when the cookie variable holds exactly the expected value.
bool CookieAccepted(const HandshakeEnv& env);

// The versions listed in PLUGIN_PROTOCOL_VERSIONS. Each entry that is not a
// decimal integer adds one complaint ("server sent invalid plugin version
// %q") to `complaints` and is skipped. We announce kAppProtocolVersion
// whatever the list holds, so the result is informational.
std::vector<long long> ParseProtocolVersions(std::string_view list, std::vector<std::string>* complaints);

// Whether a PLUGIN_MULTIPLEX_GRPC value asks for the multiplexed connection
// mode: "1", "t", "T", "TRUE", "true" or "True"; anything else, also a value
// that is no truth value at all, means no.
bool MultiplexRequested(std::string_view value);

// The directory for the socket file: PLUGIN_UNIX_SOCKET_DIR, else TMPDIR,
// else "/tmp".
std::string SocketDirectory(const HandshakeEnv& env);

// The fields of the handshake line beyond the fixed versions and protocol.
struct HandshakeLine {
  std::string network;           // "unix" (or "tcp" for the standalone locator)
  std::string address;           // socket path or host:port
  std::string server_cert;       // base64 DER without padding, or empty
  bool multiplex_field = false;  // adds the seventh field "true"
};

// "1|2|<network>|<address>|grpc|<cert>[|true]\n".
std::string FormatHandshakeLine(const HandshakeLine& line);

// Writes all of `text` to descriptor `fd` with write(2), unbuffered, retrying
// after interruptions; the system's error when a write fails ("<why>"), the
// rest unwritten. These writes go to the host's pipes: only the handshake
// line has someone to tell when they are gone. Text for standard error
// follows the log records written before it.
Error WriteAll(int fd, std::string_view text);
// As WriteAll, for text that has nobody to tell when it is lost (help,
// version, a complaint before an exit): a failure is dropped.
void WriteBestEffort(int fd, std::string_view text);

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_HANDSHAKE_H_
