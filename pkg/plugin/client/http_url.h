// The request targets of the HTTP transport: parsing an http:// or https://
// URL into what an exchange needs of it, resolving a redirect's Location
// against the URL that answered, and the rule for where credentials may go.
//
// A URL is parsed by libcurl's URL API; only the schemes http and https are
// accepted, and a URL must name a host. Error messages (without the
// transport's "Post <url>: " prefix):
//   unsupported protocol scheme "<scheme>"     (lower-cased; "" for none)
//   invalid URL: <libcurl's reason>
//   no host in request URL
//
// Thread-safety: all functions are pure and may be called from any thread.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_HTTP_URL_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_HTTP_URL_H_

#include <string>

#include "base/result.h"

namespace quarnix::http_internal {

// One request target.
struct Url {
  std::string text;          // as sent
  std::string scheme;        // "http" or "https"
  std::string host;          // lower case; IPv6 without brackets
  std::string authority;     // the Host header: host[:port] as the URL names it
  int port = 0;              // effective port
  std::string for_messages;  // the URL with its password masked
  std::string for_referer;   // the URL without user information
};

Result<Url> ParseUrl(const std::string& text);

// The absolute URL of `location` seen from `base`; fails with libcurl's
// reason when `location` cannot be read as a URL reference.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location);

// Whether credential headers may go to `target`: the endpoint's host and
// port, or a subdomain of the endpoint's host on the same port (never an
// IPv6 literal that merely ends like the endpoint's host).
bool SendsCredentials(const Url& endpoint, const Url& target);

}  // namespace quarnix::http_internal

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_HTTP_URL_H_
