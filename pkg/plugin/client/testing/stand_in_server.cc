/*
 * Runs a small HTTP/1.1 server on loopback whose answers come from a script. AcceptLoop, on its
 * own thread, registers each connection and starts a Serve thread for it, which reads a request,
 * records it, calls the script and carries out the reply, then loops for the next one. The
 * connection list, the threads, the recorded requests and the stop flag are shared under mu_.
 * Sockets are woken with shutdown from other threads, but each Serve thread closes its own
 * descriptor.
 */
#include "pkg/plugin/client/testing/stand_in_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/strings.h"

namespace quarnix {

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

// An absent header and one with an empty value both give ""; HasHeader tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  std::vector<std::string> values = HeaderValues(name);
  return values.empty() ? "" : values[0];
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) out.push_back(n);
  return out;
}

// Content-Length tells the client where the body ends while the connection stays open. Each extra
// header must bring its own line end, because only the blank line is added after them: a body of
// "ok" with no extras gives Content-Length: 2, the blank line, then "ok".
Reply Reply::Http(int status, std::string_view body, std::string_view extra_headers) {
  return Raw(
      StrCat("HTTP/1.1 ", status, " Status\r\nContent-Length: ", body.size(), "\r\n", extra_headers, "\r\n", body));
}

// Shared by its Serve thread and the server's connection list. server_mu points at the server's
// mu_ so the fields can name their lock; code that locks mu_ calls AssertHeld to tie the two names
// together.
struct StandInServer::Connection {
  explicit Connection(Mutex& mu) : server_mu(&mu) {}

  Mutex* const server_mu;  // the server's mu_
  int fd = -1;
  SSL* ssl = nullptr;
  int number = 0;
  bool closed GUARDED_BY(server_mu) = false;
  bool idle GUARDED_BY(server_mu) = false;  // waiting for a request
  std::string tls_version;
  std::string server_name;
  bool alpn_offered = false;

  long Read(char* buf, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::read(fd, buf, n);
  }
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, so the loop continues with the rest. MSG_NOSIGNAL
      // makes a plain send to a closed peer return an error instead of raising SIGPIPE.
      const long n = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                    : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

namespace {

// Notes that the client offered ALPN protocols, and selects none.
int OnAlpn(SSL* ssl, const unsigned char**, unsigned char*, const unsigned char*, unsigned int, void*) {
  // The app data is the connection's alpn_offered flag, set in Serve before the handshake. NOACK
  // lets the handshake go on without a protocol.
  static_cast<bool*>(SSL_get_app_data(ssl))[0] = true;
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

StandInServer::StandInServer(Script script, const TlsIdentity* tls, int tls_max_version) : script_(std::move(script)) {
  if (tls != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (tls_max_version != 0) SSL_CTX_set_max_proto_version(ctx, tls_max_version);
    SSL_CTX_set_alpn_select_cb(ctx, &OnAlpn, nullptr);
    BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to the certificate and key, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    ssl_ctx_ = ctx;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads it back below.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 128) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. stopping_ is set first, so a connection accepted from now on is dropped by
// AcceptLoop; open sockets and the listener are then shut down to wake blocked threads. The accept
// thread is joined before threads_ is taken, as it is the one that adds to it. The Serve threads
// are joined without mu_, which they need in order to finish, and the TLS context is freed last.
StandInServer::~StandInServer() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (auto& conn : connections_) {
      conn->server_mu->AssertHeld();
      // A closed descriptor's number may already belong to another file, so only open ones are
      // touched.
      if (!conn->closed) shutdown(conn->fd, SHUT_RDWR);
    }
  }
  stopped_.notify_all();
  shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  close(listen_fd_);
  {
    MutexLock lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string StandInServer::Url(std::string_view host) const {
  return StrCat(ssl_ctx_ != nullptr ? "https://" : "http://", host, ":", port_);
}

std::vector<RecordedRequest> StandInServer::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

void StandInServer::SetRecording(bool on) {
  MutexLock lock(mu_);
  recording_ = on;
}

size_t StandInServer::RequestCount() const {
  MutexLock lock(mu_);
  return requests_.size();
}

// Counts every connection registered so far, since closed ones stay in the list.
int StandInServer::Connections() const {
  MutexLock lock(mu_);
  return static_cast<int>(connections_.size());
}

int StandInServer::OpenConnections() const {
  MutexLock lock(mu_);
  int open = 0;
  for (const auto& conn : connections_) {
    conn->server_mu->AssertHeld();
    open += conn->closed ? 0 : 1;
  }
  return open;
}

// Returns before the sockets are closed: the shutdown ends the blocked read, and the Serve thread
// then closes its side, so OpenConnections may drop a little later.
void StandInServer::CloseIdleConnections() {
  MutexLock lock(mu_);
  for (auto& conn : connections_) {
    conn->server_mu->AssertHeld();
    if (!conn->closed && conn->idle) shutdown(conn->fd, SHUT_RDWR);
  }
}

void StandInServer::AcceptLoop() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>(mu_);
    conn->fd = fd;
    // Held until the thread is stored, so the destructor sees either the connection with its
    // thread or neither.
    MutexLock lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    conn->number = static_cast<int>(connections_.size()) + 1;
    connections_.push_back(conn);
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

void StandInServer::Serve(std::shared_ptr<Connection> conn) {
  // Runs once on each way out of Serve. The flag and the close share one lock, so no other thread
  // can shut down a descriptor number that has been reused.
  auto finish = [&] {
    if (conn->ssl != nullptr) SSL_free(conn->ssl);
    MutexLock lock(mu_);
    conn->server_mu->AssertHeld();
    conn->closed = true;
    close(conn->fd);
  };
  if (ssl_ctx_ != nullptr) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn->ssl, conn->fd);
    // Must come before SSL_accept, because OnAlpn runs during the handshake.
    SSL_set_app_data(conn->ssl, &conn->alpn_offered);
    if (SSL_accept(conn->ssl) != 1) {
      ERR_clear_error();
      finish();
      return;
    }
    conn->tls_version = SSL_get_version(conn->ssl);
    if (const char* sni = SSL_get_servername(conn->ssl, TLSEXT_NAMETYPE_host_name)) conn->server_name = sni;
  }
  std::string buf;
  char chunk[16384];
  for (;;) {
    {
      MutexLock lock(mu_);
      conn->server_mu->AssertHeld();
      // Bytes left in buf belong to a request sent ahead, so the connection is not idle then and a
      // stop does not end it here.
      conn->idle = buf.empty();
      if (conn->idle && stopping_) break;
    }
    size_t head_end;
    bool eof = false;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const long n = conn->Read(chunk, sizeof chunk);
      if (n <= 0) {
        eof = true;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
      MutexLock lock(mu_);
      conn->server_mu->AssertHeld();
      // Once part of a request has arrived, CloseIdleConnections leaves the connection alone.
      conn->idle = false;
    }
    if (eof) break;
    RecordedRequest req;
    req.connection = conn->number;
    req.tls_version = conn->tls_version;
    req.server_name = conn->server_name;
    req.alpn_offered = conn->alpn_offered;
    req.raw = buf.substr(0, head_end + 4);
    std::string_view head(req.raw);
    const size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1", s1 is 3 and s2 is 6, so the target is the 2 characters from index 4.
    const size_t s1 = line.find(' ');
    const size_t s2 = line.find(' ', s1 + 1);
    req.method = std::string(line.substr(0, s1));
    req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    size_t content_length = 0;
    size_t pos = line_end + 2;
    // The last header's line end sits at head_end, so pos then moves past it and the loop stops.
    // If Content-Length is repeated, the last one counts; without one the body is empty.
    while (pos < head_end) {
      const size_t end = head.find("\r\n", pos);
      std::string_view h = head.substr(pos, end - pos);
      const size_t colon = h.find(':');
      std::string name(h.substr(0, colon));
      std::string value(TrimSpace(h.substr(colon + 1)));
      if (EqualsIgnoreCase(name, "Content-Length")) content_length = std::strtoul(value.c_str(), nullptr, 10);
      req.headers.emplace_back(std::move(name), std::move(value));
      pos = end + 2;
    }
    // With head_end 50 and a body of 10 bytes, the request takes 64 bytes; whatever follows stays
    // in buf for the next round.
    const size_t total = head_end + 4 + content_length;
    while (buf.size() < total) {
      const long n = conn->Read(chunk, sizeof chunk);
      if (n <= 0) {
        eof = true;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (eof) break;
    req.body = buf.substr(head_end + 4, content_length);
    buf.erase(0, total);
    {
      MutexLock lock(mu_);
      // Recorded before the script runs, and the lock is released first, so the script can call
      // the accessors and find its own request there.
      if (recording_) requests_.push_back(req);
    }
    Reply reply = script_(req);
    if (reply.action == Reply::Action::kHang) {
      MutexLock lock(mu_);
      // The wait releases mu_, so other connections go on until the destructor sets stopping_.
      stopped_.wait(lock, [&]() REQUIRES(mu_) { return stopping_; });
      break;
    }
    if (reply.action == Reply::Action::kClose) break;
    {
      // Idle from the moment the answer can reach the client.
      MutexLock lock(mu_);
      conn->server_mu->AssertHeld();
      conn->idle = buf.empty();
    }
    if (!conn->Write(reply.bytes)) break;
    if (reply.action == Reply::Action::kSendAndClose) break;
  }
  finish();
}

}  // namespace quarnix
