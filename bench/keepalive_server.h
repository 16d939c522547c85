// KeepAliveServer: a minimal HTTP/1.1 server on 127.0.0.1 for benchmarks,
// answering every request with the same 200 answer on kept-alive
// connections.
//
// One thread runs an epoll loop over non-blocking sockets, so a benchmark
// pays no thread start per connection and the server's own cost per request
// stays small and constant. A request is read just far enough to find its
// end (the blank line after the headers, then Content-Length bytes of
// body); pipelined and partially read requests are handled, each answered
// in order. A chunked body, a malformed Content-Length or headers beyond
// 64 KiB close the connection, as does the peer's close.
//
// Thread-safety: Url(), port(), CpuMicros(), Connections(), Requests(),
// KeepRequests() and LastRequest() may be called from any thread. Stop() and the
// destructor must not race each other.
#ifndef QUARNIX_BENCH_KEEPALIVE_SERVER_H_
#define QUARNIX_BENCH_KEEPALIVE_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"

namespace quarnix {

class KeepAliveServer {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and answers every request
  // with status 200, "Content-Type: application/json" and `body`.
  static Result<std::unique_ptr<KeepAliveServer>> Start(std::string_view body);

  // Stops the server.
  ~KeepAliveServer();

  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  // Closes every connection and the listening socket and joins the loop's
  // thread. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Url() const;

  // CPU time of the server's thread so far, in microseconds.
  double CpuMicros() const;

  // Connections accepted and requests answered so far.
  int64_t Connections() const { return connections_.load(std::memory_order_relaxed); }
  int64_t Requests() const { return requests_.load(std::memory_order_relaxed); }

  // Whether to keep a copy of each request's bytes (off by default, so that
  // measured requests cost nothing extra); LastRequest() is the newest copy.
  void KeepRequests(bool keep) { keep_requests_.store(keep, std::memory_order_relaxed); }
  std::string LastRequest() const;

 private:
  struct Connection;

  KeepAliveServer(std::string answer, int listen_fd, int wake_fd, int epoll_fd, int port);

  void Loop();
  // Reads what the connection has, answers its complete requests and
  // writes what it can; false when the connection is to be closed.
  bool Serve(Connection& c, bool readable);
  bool Flush(Connection& c);

  const std::string answer_;  // the whole answer, status line to body
  const int listen_fd_;
  const int wake_fd_;  // an eventfd; written by Stop() to end the loop
  const int epoll_fd_;
  const int port_;
  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> requests_{0};
  std::atomic<bool> keep_requests_{false};
  mutable Mutex last_request_mu_;
  std::string last_request_ GUARDED_BY(last_request_mu_);
  std::thread loop_;  // runs Loop(); owns every connection
};

}  // namespace quarnix

#endif  // QUARNIX_BENCH_KEEPALIVE_SERVER_H_
