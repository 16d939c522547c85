// StandInServer: a scripted HTTP/1.1 server on 127.0.0.1 standing in for the
// search service (or a proxy) in tests and benchmarks.
//
// Every request is read as raw bytes (request line, headers, and a body of
// Content-Length bytes), recorded, and handed to the script, which decides
// the reply: bytes to send (the connection then stays open for the next
// request), bytes and a close, a close without answer, or no answer at all
// until the server stops. With a TlsIdentity the server speaks TLS.
//
// Thread-safety: the script runs on the connection's thread, one thread per
// connection; the accessors may be called from any thread. The destructor
// closes every connection and joins every thread.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_TESTING_STAND_IN_SERVER_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_TESTING_STAND_IN_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pkg/plugin/client/testing/test_certificates.h"

namespace quarnix {

struct RecordedRequest {
  std::string raw;  // request line and headers, with the final blank line
  std::string method;
  std::string target;                                        // as written on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  int connection = 0;  // which connection (counted from 1) carried it
  // TLS connections only:
  std::string tls_version;    // "TLSv1.3", ...
  std::string server_name;    // the SNI the client sent
  bool alpn_offered = false;  // the client offered application protocols

  // The values of every header named `name` (case-insensitive).
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The first value, or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return !HeaderValues(name).empty(); }
  // The header names in wire order.
  std::vector<std::string> HeaderNames() const;
};

struct Reply {
  enum class Action { kSend, kSendAndClose, kClose, kHang };
  Action action = Action::kSend;
  std::string bytes;

  // A complete answer with Content-Length; extra headers as "Name: value\r\n" lines.
  static Reply Http(int status, std::string_view body, std::string_view extra_headers = "");
  static Reply Raw(std::string bytes) { return Reply{Action::kSend, std::move(bytes)}; }
  static Reply Close() { return Reply{Action::kClose, ""}; }
  static Reply Hang() { return Reply{Action::kHang, ""}; }
};

class StandInServer {
 public:
  using Script = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 (an ephemeral port) until destroyed. With `tls`,
  // serves TLS; `tlsMaxVersion` (e.g. TLS1_2_VERSION) caps the version.
  explicit StandInServer(Script script, const TlsIdentity* tls = nullptr, int tls_max_version = 0);
  ~StandInServer();

  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // Stops (or resumes) recording requests, e.g. for benchmarks.
  void SetRecording(bool on);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..." with the given host name.
  std::string Url(std::string_view host = "127.0.0.1") const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  int Connections() const;
  // Connections not yet closed by either side.
  int OpenConnections() const;
  // Closes the idle keep-alive connections (as a server may at any time).
  void CloseIdleConnections();

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> conn);

  Script script_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, when serving TLS
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;

  mutable Mutex mu_;
  CondVar stopped_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Connection>> connections_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  bool recording_ GUARDED_BY(mu_) = true;
};

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_TESTING_STAND_IN_SERVER_H_
