// The header lines of the HTTP transport's requests, in the order they go on
// the wire (http_transport.h shows the whole request):
//   Host, User-Agent, Content-Length (requests with a body), the fixed
//   headers of the transport, Content-Type, Referer (redirected requests),
//   the trace headers (while tracing is on), Accept-Encoding: gzip
// followed by the empty "Accept:" and "Expect:", which stop libcurl from
// adding those headers itself. Credential headers (Authorization,
// WWW-Authenticate, Cookie, Cookie2) are left out where the redirect rule
// says they may not go (http_url.h, SendsCredentials).
//
// Thread-compatible: a RequestHeaders belongs to one connection handle and
// is used by one exchange at a time.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_REQUEST_HEADERS_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_REQUEST_HEADERS_H_

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/plugin/client/http_url.h"

namespace quarnix {

struct HttpHeader {
  std::string name;
  std::string value;
};

namespace http_internal {

// "libcurl/<version>": the User-Agent of every request, and of a proxy's
// CONNECT.
const std::string& UserAgent();

// A header value may hold no control characters but the tab.
bool ValidHeaderValue(std::string_view value);

// The header lines of a handle's requests, as the chain of curl_slist nodes
// that libcurl reads. libcurl only reads the chain while a transfer runs, so
// the nodes point into strings kept here. A handle's requests mostly differ
// in their Content-Length only, so the lines are kept from one request to
// the next and rewritten only where they change.
class RequestHeaders {
 public:
  // The lines of a request to `url`; without `contentLength` the request
  // has no body. `credentials` says whether the credential headers among
  // `fixed` go along. `trace` are the request's own trace headers. The chain
  // stays valid until the next call.
  curl_slist* For(const Url& url, std::optional<size_t> content_length, std::string_view content_type,
                  std::string_view referer, bool credentials, const std::vector<HttpHeader>& fixed,
                  std::span<const HttpHeader> trace = {});

 private:
  static constexpr size_t kContentLengthLine = 2;  // after Host and User-Agent

  void Build(const Url& url, std::optional<size_t> content_length, std::string_view content_type,
             std::string_view referer, bool credentials, const std::vector<HttpHeader>& fixed,
             std::span<const HttpHeader> trace);
  // Whether the trace lines were built for headers of these names.
  bool SameTraceNames(std::span<const HttpHeader> trace) const;

  std::vector<std::string> lines_;
  std::vector<curl_slist> nodes_;
  // What the lines were built from, besides the fixed headers (the same for
  // every request of a transport).
  std::string authority_;
  bool with_body_ = false;
  size_t content_length_ = 0;
  std::string content_type_;
  std::string referer_;
  bool credentials_ = false;
  // The trace lines: their first index and their names (a request's trace
  // headers differ in their values only, rewritten in place).
  size_t trace_begin_ = 0;
  std::vector<std::string> trace_names_;
};

}  // namespace http_internal
}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_REQUEST_HEADERS_H_
