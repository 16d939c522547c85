// HttpTransport carries the search client's HTTP/1.1 exchanges, on libcurl.
//
// One transport belongs to one search client and keeps that client's
// connections. Each Post is one exchange: the POST, up to 10 redirects, and
// the answer read to its end, all within the overall timeout.
//
// The request on the wire, in this order:
//   POST <path> HTTP/1.1
//   Host: <host[:port] as the URL names it>
//   User-Agent: libcurl/<version>
//   Content-Length: <exact body length>          (never chunked)
//   <fixed headers, e.g. Authorization: Bearer ...>
//   Content-Type: <content type>
//   Referer: <previous URL>                      (redirected requests only)
//   Traceparent, Tracestate, Uber-Trace-Id, ...  (while tracing is on: the
//                                                 request's span, http_tracing.h)
//   Accept-Encoding: gzip                        (gzip answers are decoded)
// and nothing else: no Accept, Connection, Expect or cookie header. While
// tracing is off no trace header is read or written and no span is made.
//
// Redirects: 301, 302 and 303 are followed with a GET without body, 307 and
// 308 with the same POST and body; a redirect answer without Location ends
// the exchange as it is. The 11th redirect fails the exchange. Headers named
// Authorization, WWW-Authenticate, Cookie or Cookie2 go only to the first
// URL's host and port or to a subdomain of that host on the same port. A
// redirected request carries "Referer" with the previous URL (without its
// password), except from https to http.
//
// TLS, proxies and connections: connection_pool.h sets the terms of each
// connection (TLS 1.2 and 1.3 against the process's roots, keep-alive
// probes, fast fallback between address families) and keeps up to two idle
// connections per transport; idle connections are never closed for being
// idle. Proxies come from the environment (proxy_config.h), chosen once for
// the endpoint and anew for each redirected request. A reused connection
// that fails before anything was written is replaced by a new one (libcurl
// does this); once request bytes were written the failure is final.
//
// Errors: a failure before the final answer's headers arrived is returned by
// Post as
//     Post "<url>": <cause>
// marked kNetwork (the cause carries kConnectionRefused, kTimeout and
// kDeadlineExceeded where they apply). A failure while the final answer's
// body is read is not an error of Post: the response carries it as
// bodyError(), with the bytes that did arrive.
//
// Where libcurl sets the terms:
//   - libcurl has no default User-Agent; the product token above is its name
//     and version.
//   - libcurl refuses response headers beyond 300 KiB in all or 100 KiB in
//     one line before the 10 MiB limit checked here can apply.
//   - libcurl resends a request on a fresh connection when a reused one
//     gave no answer at all; the resend is refused here once any request
//     byte had been written (known from CURLINFO_REQUEST_SIZE when libcurl
//     asks to send again), so only a request whose first write failed is
//     sent twice.
//   - The limit on waiting for the answer's headers (the timeout again, per
//     request) can never end an exchange before the overall limit does, so
//     only the overall limit is set. Without an overall limit, connecting is
//     bounded by the system only (libcurl's 300 s default is lifted).
//   - TLS cipher suites and groups are OpenSSL's defaults. An https:// proxy
//     is verified by libcurl's own CA loading, pointed at SSL_CERT_FILE and
//     SSL_CERT_DIR when they are set.
//
// Thread-safety: Post, CloseIdleConnections and Retire may be called from any
// number of threads at once. An HttpResponse must not outlive its transport.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_HTTP_TRANSPORT_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_HTTP_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/plugin/client/connection_pool.h"
#include "pkg/plugin/client/request_headers.h"

namespace quarnix {

struct HttpTransportOptions {
  // Set on every request (replacing any header of the same name), subject to
  // the redirect rule above.
  std::vector<HttpHeader> headers;
  // The limit of one whole exchange, redirects and reading the body
  // included; zero or less means none.
  std::chrono::nanoseconds timeout{0};
  // Spare capacity left after the end of every body, for readers that parse
  // in place and need padding.
  size_t body_padding = 0;
};

class HttpTransport;

namespace http_internal {
struct Endpoint;  // a parsed request target with its proxy; http_transport.cc
}  // namespace http_internal

// The final answer of one exchange. Holds the connection's handle until
// destroyed, so the body can be read in place. Move-only.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&& other) noexcept;
  HttpResponse& operator=(HttpResponse&& other) = delete;
  ~HttpResponse();

  int StatusCode() const { return status_; }
  // The (decoded) body bytes that arrived.
  std::string_view body() const;
  // The body buffer itself, with at least bodyPadding spare capacity; a
  // reader may move it out.
  PageVector<char>& BodyBuffer();
  // Why the body ended early (deadline, connection loss, undecodable gzip);
  // ok when it was read to its end.
  const Error& BodyError() const { return body_error_; }

 private:
  friend class HttpTransport;
  using Handle = http_internal::Handle;
  HttpResponse(HttpTransport* transport, std::unique_ptr<Handle> handle, int status, Error body_error);

  HttpTransport* transport_;
  std::unique_ptr<Handle> handle_;
  int status_;
  Error body_error_;
};

class HttpTransport {
 public:
  static Result<std::unique_ptr<HttpTransport>> New(HttpTransportOptions options);
  ~HttpTransport();

  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One exchange: POST `body` to `url` and return the final answer.
  Result<HttpResponse> Post(const std::string& url, std::string_view content_type, std::string_view body);

  // Parses `url` and chooses its proxy ahead of the first Post to it, so
  // that the first exchange does not pay for it. A URL that cannot be used
  // is left for Post to report.
  void PrepareEndpoint(const std::string& url);

  // Closes the idle connections; exchanges in flight keep theirs.
  void CloseIdleConnections();

  // For a transport that is being retired: closes the idle connections now
  // and every other one when its exchange ends, and keeps none for reuse
  // from then on. Later exchanges still work, each on a new connection.
  void Retire();

  // Idle handles kept for reuse (for tests).
  size_t IdleHandles() const;

 private:
  friend class HttpResponse;

  explicit HttpTransport(HttpTransportOptions options);
  // The parsed endpoint of `url` and its proxy: the kept one, else parsed
  // now and kept.
  Result<std::shared_ptr<const http_internal::Endpoint>> EndpointFor(const std::string& url);

  const HttpTransportOptions options_;
  // Why options_.headers cannot be sent (ok when they can); every Post fails
  // with it.
  Error invalid_header_;
  http_internal::ConnectionPool pool_;
  Mutex endpoint_mu_;
  // The last endpoint parsed, kept because every exchange starts there.
  std::shared_ptr<const http_internal::Endpoint> endpoint_ GUARDED_BY(endpoint_mu_);
};

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_HTTP_TRANSPORT_H_
