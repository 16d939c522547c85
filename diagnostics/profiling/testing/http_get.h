// Loopback HTTP for the profiling endpoint's tests: a plain HTTP/1.1 GET to
// a port on 127.0.0.1 (one request on a connection of its own, "Connection:
// close", the answer read to its end), and a port that is taken.
//
// Thread-safety: HttpGet may be called from any thread; a TakenPort is
// used by one.
#ifndef QUARNIX_DIAGNOSTICS_PROFILING_TESTING_HTTP_GET_H_
#define QUARNIX_DIAGNOSTICS_PROFILING_TESTING_HTTP_GET_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarnix::profiling::testing {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Fails when the connection cannot be made, the answer is not HTTP or does
// not end within `limit`.
Result<HttpAnswer> HttpGet(int port, std::string_view target, std::chrono::milliseconds limit);

// A port taken on every interface by a listening socket of the test (IPv6
// and, through it, IPv4), for the cases of an endpoint that cannot listen.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  // 0 when no port could be taken.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quarnix::profiling::testing

#endif  // QUARNIX_DIAGNOSTICS_PROFILING_TESTING_HTTP_GET_H_
