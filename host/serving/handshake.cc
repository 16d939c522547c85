/*
 * Reads what the host put in the environment, checks its cookie, and formats and writes the one
 * line that tells it where to connect. FromProcess takes a single snapshot of the variables; the
 * other functions work on their arguments alone. Output goes through WriteAll, and WriteBestEffort
 * is the same call with the error dropped.
 */
#include "host/serving/handshake.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/env.h"
#include "base/strings.h"
#include "diagnostics/log.h"

namespace quarnix {

HandshakeEnv HandshakeEnv::FromProcess() {
  HandshakeEnv env;
  env.cookie = EnvOrEmpty(std::string(kCookieKey).c_str());
  env.protocol_versions = EnvOrEmpty("PLUGIN_PROTOCOL_VERSIONS");
  env.socket_dir = EnvOrEmpty("PLUGIN_UNIX_SOCKET_DIR");
  env.tmp_dir = EnvOrEmpty("TMPDIR");
  env.socket_group = EnvOrEmpty("PLUGIN_UNIX_SOCKET_GROUP");
  env.client_cert = EnvOrEmpty("PLUGIN_CLIENT_CERT");
  env.multiplex = EnvOrEmpty("PLUGIN_MULTIPLEX_GRPC");
  return env;
}

bool CookieAccepted(const HandshakeEnv& env) { return env.cookie == kCookieValue; }

std::vector<long long> ParseProtocolVersions(std::string_view list, std::vector<std::string>* complaints) {
  std::vector<long long> versions;
  // Without this return the loop would hand one empty entry to ParseInt64.
  if (list.empty()) return versions;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string_view entry =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    long long v = 0;
    if (ParseInt64(entry, v)) {
      versions.push_back(v);
    } else if (complaints != nullptr) {
      complaints->push_back(StrCat("server sent invalid plugin version ", GoQuote(entry)));
    }
    // The last entry is the one with no comma after it. "2," has two entries: start becomes 2, the
    // end of the text, and the second is empty.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return versions;
}

bool MultiplexRequested(std::string_view value) {
  bool on = false;
  return ParseBool(value, on) && on;
}

std::string SocketDirectory(const HandshakeEnv& env) {
  if (!env.socket_dir.empty()) return env.socket_dir;
  if (!env.tmp_dir.empty()) return env.tmp_dir;
  return "/tmp";
}

std::string FormatHandshakeLine(const HandshakeLine& line) {
  // With an empty certificate the bar after "grpc" stays, so that "true" is still the seventh
  // field: "1|2|unix|/tmp/plugin7|grpc||true".
  std::string out = StrCat(kCoreProtocolVersion, "|", kAppProtocolVersion, "|", line.network, "|", line.address, "|",
                           kProtocolName, "|", line.server_cert);
  if (line.multiplex_field) out += "|true";
  out += "\n";
  return out;
}

Error WriteAll(int fd, std::string_view text) {
  if (fd == 2) FlushLogOutput();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    // write may take only part of the text, so the rest goes round again.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void WriteBestEffort(int fd, std::string_view text) { (void)WriteAll(fd, text); }

}  // namespace quarnix
