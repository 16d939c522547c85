// The connections of the HTTP transport: a Handle is one libcurl easy handle
// with its own connection cache, its body buffer and the state of the
// request it is sending; a ConnectionPool keeps one transport's idle
// handles, and so its idle connections, for reuse.
//
// A handle is set up once (NewHandle) with the terms every exchange shares:
// HTTP/1.1 only, no ALPN; gzip decoding; TLS 1.2 and 1.3 against the
// process's roots (trust_store.h) with host-name check and SNI, no
// renegotiation and no session resumption; TCP keep-alive probes every 15 s;
// a second address family tried 300 ms after the first; redirects and proxy
// choice left to the transport; connections never closed for their age. Its
// callbacks collect the answer: the body (with spare capacity for in-place
// parsing, sized at once from the answer's Content-Length when it states
// one), the final status block's end and Location, the response-header
// limit, and the refusal of a resend once request bytes were written.
//
// The pool keeps at most kMaxIdleHandles idle handles, the most recently
// used first out; a handle released beyond that is closed, and with it its
// connection. An idle handle keeps its body buffer only while it is small
// (below PageVector::kMinMappedBytes); a larger one goes back to the
// process's page memory (base/page_memory.h), which keeps a bounded amount
// warm for whichever buffer needs it next. A closed pool (Close) keeps no
// handle: it closes every handle released afterwards.
//
// An idle handle holds its connection and the two descriptors of libcurl's
// internal wake-up pair, so at most 3 * kMaxIdleHandles descriptors per
// pool while nothing is in flight (a handle that followed a redirect to
// another host may hold a second connection).
//
// Thread-safety: a Handle serves one exchange at a time; ConnectionPool may
// be used from any number of threads at once.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_CONNECTION_POOL_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_CONNECTION_POOL_H_

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/page_vector.h"
#include "pkg/plugin/client/request_headers.h"

namespace quarnix {

// The most response-header bytes accepted per answer.
inline constexpr size_t kMaxResponseHeaderBytes = size_t{10} << 20;

namespace http_internal {

// The most idle handles a pool keeps.
inline constexpr size_t kMaxIdleHandles = 2;

struct Handle {
  CURL* easy = nullptr;
  RequestHeaders request_headers;
  curl_slist* proxy_headers = nullptr;  // fixed
  // The URL and proxy last given to libcurl, which keeps them between
  // requests.
  std::string url;
  std::string proxy;
  size_t padding = 0;
  PageVector<char> body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The state of one request (one hop of an exchange).
  long block_status = 0;      // status of the header block being read
  bool headers_done = false;  // a final (>= 200) header block has ended
  size_t header_bytes = 0;
  bool header_limit_exceeded = false;
  std::string location;
  int prereq_calls = 0;
  bool retry_refused = false;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  // Clears the state of the previous request.
  void StartRequest();
  // Makes room for `more` body bytes and the padding after them.
  void MakeBodyRoom(size_t more);

  // libcurl's callbacks, with the handle as their user data.
  static size_t OnBody(char* data, size_t size, size_t n, void* user);
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static int OnPrereq(void* user, char*, char*, int, int);
};

// A handle set up as the file comment says, whose body buffers keep
// `padding` spare bytes; nullptr when libcurl cannot make one.
std::unique_ptr<Handle> NewHandle(size_t padding);

class ConnectionPool {
 public:
  explicit ConnectionPool(size_t body_padding) : body_padding_(body_padding) {}

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently released idle handle, else a new one; nullptr when
  // none can be made.
  std::unique_ptr<Handle> Acquire();
  // Keeps `handle` for reuse, or closes it (see the file comment).
  void Release(std::unique_ptr<Handle> handle);
  // Closes the idle handles; handles in use are not touched.
  void CloseIdle();
  // Closes the idle handles and keeps none from now on. Acquire still
  // makes handles.
  void Close();

  size_t IdleCount() const;

 private:
  const size_t body_padding_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mu_);  // most recent last
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace http_internal
}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_CONNECTION_POOL_H_
