#include "pkg/plugin/client/http_transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "pkg/plugin/client/proxy_config.h"
#include "pkg/plugin/client/trust_store.h"

namespace quarnix {

namespace http_internal {

// One request target.
struct Url {
  std::string text;       // as sent
  std::string scheme;     // "http" or "https"
  std::string host;       // lower case; IPv6 without brackets
  std::string authority;  // the Host header: host[:port] as the URL names it
  int port = 0;           // effective port
  std::string forMessages;  // the URL with its password masked
  std::string forReferer;   // the URL without user information
};

// An endpoint with the proxy its requests take.
struct Endpoint {
  Url url;
  Result<std::string> proxy;  // "" for none; an error when none may be used
};

}  // namespace http_internal

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr long kTlsVersions =
    static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
constexpr size_t kMaxIdleHandles = 2;
// A body buffer larger than this is not kept by an idle handle.
constexpr size_t kMaxRetainedBody = size_t{32} << 20;
// Idle connections are never closed for their age (libcurl's default is 118 s).
constexpr long kNeverAgeSeconds = 1L << 30;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

const std::string& UserAgent() {
  static const std::string* ua =
      new std::string(StrCat("libcurl/", curl_version_info(CURLVERSION_NOW)->version));
  return *ua;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A header value may hold no control characters but the tab.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Headers that only go to the endpoint's own host (and its subdomains).
bool IsCredentialHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "WWW-Authenticate") ||
         EqualsIgnoreCase(name, "Cookie") || EqualsIgnoreCase(name, "Cookie2");
}

// The scheme of a URL: letters, digits, '+', '-', '.' up to the first ':',
// starting with a letter; empty when there is none.
std::string SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':' && i > 0) return ToLower(url.substr(0, i));
    return "";
  }
  return "";
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> GetPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

using http_internal::Endpoint;
using http_internal::Url;

Result<Url> ParseUrl(const std::string& text) {
  Url url;
  url.text = text;
  url.forMessages = text;
  url.scheme = SchemeOf(text);
  if (url.scheme != "http" && url.scheme != "https") {
    return Error::New(StrCat("unsupported protocol scheme ", GoQuote(url.scheme)));
  }
  CurlUrl u(curl_url());
  if (u == nullptr) return Error::New("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error::New(StrCat("invalid URL: ", curl_url_strerror(rc)));
  }
  std::optional<std::string> host = GetPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Error::New("no host in request URL");
  url.authority = *host;
  std::optional<std::string> port = GetPart(u.get(), CURLUPART_PORT);
  if (port) url.authority += StrCat(":", *port);
  std::string bare = *host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  url.host = ToLower(bare);
  long long p = 0;
  url.port = port && ParseInt64(*port, p) ? static_cast<int>(p) : (url.scheme == "https" ? 443 : 80);

  url.forReferer = text;
  const bool hasUser = GetPart(u.get(), CURLUPART_USER).has_value();
  const bool hasPassword = GetPart(u.get(), CURLUPART_PASSWORD).has_value();
  if (hasUser || hasPassword) {
    if (hasPassword) {
      curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0);
      url.forMessages = GetPart(u.get(), CURLUPART_URL).value_or(text);
    }
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    url.forReferer = GetPart(u.get(), CURLUPART_URL).value_or(text);
  }
  return url;
}

// The absolute URL of `location` seen from `base`.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CurlUrl u(curl_url());
  if (u == nullptr) return Error::New("out of memory");
  curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
      rc != CURLUE_OK) {
    return Error::New(curl_url_strerror(rc));
  }
  std::optional<std::string> resolved = GetPart(u.get(), CURLUPART_URL);
  if (!resolved) return Error::New("cannot build the redirect URL");
  return *resolved;
}

// Whether credential headers may go to `target`: the endpoint's host and
// port, or a subdomain of the endpoint's host on the same port.
bool SendsCredentials(const Url& endpoint, const Url& target) {
  if (target.port != endpoint.port) return false;
  if (target.host == endpoint.host) return true;
  if (target.host.find_first_of(":%") != std::string::npos) return false;  // an IPv6 literal
  return target.host.size() > endpoint.host.size() &&
         target.host.ends_with(endpoint.host) &&
         target.host[target.host.size() - endpoint.host.size() - 1] == '.';
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error TimeoutError(std::string_view text) {
  return Error::New(std::string(text)).Mark(ErrorKind::kTimeout).Mark(ErrorKind::kDeadlineExceeded);
}

Error TransportError(const Url& url, const Error& cause) {
  return Error::Wrap(StrCat("Post ", GoQuote(url.forMessages), ": ", cause.message()), cause)
      .Mark(ErrorKind::kNetwork);
}

Error TransportError(const std::string& url, const Error& cause) {
  Url plain;
  plain.forMessages = url;
  return TransportError(plain, cause);
}

CURLcode OnSslContext(CURL*, void* sslctx, void*) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslctx);
  UseSystemRoots(ctx);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

}  // namespace

namespace http_internal {

// The header lines of a handle's requests, as the chain of curl_slist nodes
// that libcurl reads. libcurl only reads the chain while a transfer runs, so
// the nodes point into strings kept here. A handle's requests mostly differ
// in their Content-Length only, so the lines are kept from one request to
// the next and rewritten only where they change.
class RequestHeaders {
 public:
  // The lines of a request to `url` (in wire order, see http_transport.h);
  // without `contentLength` the request has no body.
  curl_slist* For(const Url& url, std::optional<size_t> contentLength, std::string_view contentType,
                  std::string_view referer, bool credentials, const std::vector<HttpHeader>& fixed) {
    if (lines_.empty() || url.authority != authority_ || contentLength.has_value() != withBody_ ||
        contentType != contentType_ || referer != referer_ || credentials != credentials_) {
      Build(url, contentLength, contentType, referer, credentials, fixed);
    } else if (contentLength && *contentLength != contentLength_) {
      contentLength_ = *contentLength;
      lines_[kContentLengthLine] = ContentLengthLine(contentLength_);
      nodes_[kContentLengthLine].data = lines_[kContentLengthLine].data();
    }
    return nodes_.data();
  }

 private:
  static constexpr size_t kContentLengthLine = 2;  // after Host and User-Agent

  static std::string ContentLengthLine(size_t length) { return StrCat("Content-Length: ", length); }

  void Build(const Url& url, std::optional<size_t> contentLength, std::string_view contentType,
             std::string_view referer, bool credentials, const std::vector<HttpHeader>& fixed) {
    authority_ = url.authority;
    withBody_ = contentLength.has_value();
    contentLength_ = contentLength.value_or(0);
    contentType_ = std::string(contentType);
    referer_ = std::string(referer);
    credentials_ = credentials;

    // The empty ones ("Accept:") remove what libcurl would add by itself.
    lines_.clear();
    lines_.push_back(StrCat("Host: ", url.authority));
    lines_.push_back(StrCat("User-Agent: ", UserAgent()));
    if (withBody_) lines_.push_back(ContentLengthLine(contentLength_));
    for (const HttpHeader& header : fixed) {
      if (IsCredentialHeader(header.name) && !credentials) continue;
      lines_.push_back(StrCat(header.name, ": ", header.value));
    }
    lines_.push_back(StrCat("Content-Type: ", contentType));
    if (!referer.empty()) lines_.push_back(StrCat("Referer: ", referer));
    lines_.push_back("Accept-Encoding: gzip");
    lines_.push_back("Accept:");
    lines_.push_back("Expect:");

    nodes_.assign(lines_.size(), curl_slist{});
    for (size_t i = 0; i < lines_.size(); ++i) {
      nodes_[i].data = lines_[i].data();
      nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
    }
  }

  std::vector<std::string> lines_;
  std::vector<curl_slist> nodes_;
  // What the lines were built from, besides the fixed headers (the same for
  // every request of a transport).
  std::string authority_;
  bool withBody_ = false;
  size_t contentLength_ = 0;
  std::string contentType_;
  std::string referer_;
  bool credentials_ = false;
};

struct Handle {
  CURL* easy = nullptr;
  RequestHeaders requestHeaders;
  curl_slist* proxyHeaders = nullptr;  // fixed
  // The URL and proxy last given to libcurl, which keeps them between
  // requests.
  std::string url;
  std::string proxy;
  size_t padding = 0;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The state of one request (one hop of an exchange).
  long blockStatus = 0;       // status of the header block being read
  bool headersDone = false;   // a final (>= 200) header block has ended
  size_t headerBytes = 0;
  bool headerLimitExceeded = false;
  std::string location;
  int prereqCalls = 0;
  bool retryRefused = false;

  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(proxyHeaders);
  }

  void StartRequest() {
    body.clear();
    errbuf[0] = '\0';
    blockStatus = 0;
    headersDone = false;
    headerBytes = 0;
    headerLimitExceeded = false;
    location.clear();
    prereqCalls = 0;
    retryRefused = false;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* h = static_cast<Handle*>(user);
    const size_t len = size * n;
    const size_t need = h->body.size() + len + h->padding;
    if (need > h->body.capacity()) h->body.reserve(std::max(need, h->body.capacity() * 2));
    h->body.append(data, len);
    return len;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* h = static_cast<Handle*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {  // a new header block: status line
      h->headerBytes = 0;
      h->location.clear();
      h->blockStatus = 0;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        long long status = 0;
        if (ParseInt64(line.substr(space + 1, 3), status)) h->blockStatus = static_cast<long>(status);
      }
    }
    h->headerBytes += len;
    if (h->headerBytes > kMaxResponseHeaderBytes) {
      h->headerLimitExceeded = true;
      return 0;  // aborts the transfer
    }
    if (h->headersDone) return len;  // trailers
    // Only the blank line that ends the block and "Location" matter here; a
    // line that starts with another letter is neither.
    if (len > 0 && (data[0] | 0x20) != 'l' && !IsAsciiSpace(data[0])) return len;
    const std::string_view content = TrimSpace(line);
    if (content.empty()) {
      if (h->blockStatus >= 200) h->headersDone = true;
    } else if (StartsWithIgnoreCase(content, "location:")) {
      h->location = std::string(TrimSpace(content.substr(9)));
    }
    return len;
  }

  // Called before every request libcurl sends, also before its own resend on
  // a fresh connection when a reused one failed. A resend is allowed once,
  // and only when nothing of the first attempt had been written.
  static int OnPrereq(void* user, char*, char*, int, int) {
    auto* h = static_cast<Handle*>(user);
    ++h->prereqCalls;
    if (h->prereqCalls == 1) return CURL_PREREQFUNC_OK;
    long written = 0;
    curl_easy_getinfo(h->easy, CURLINFO_REQUEST_SIZE, &written);
    if (h->prereqCalls > 2 || written > 0) {
      h->retryRefused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }
};

}  // namespace http_internal

namespace {

std::unique_ptr<http_internal::Handle> NewHandle(size_t padding) {
  auto h = std::make_unique<http_internal::Handle>();
  h->padding = padding;
  h->easy = curl_easy_init();
  if (h->easy == nullptr) return nullptr;
  CURL* e = h->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &http_internal::Handle::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &http_internal::Handle::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, h.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &http_internal::Handle::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, h.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
  // Decoding is switched on by naming the encoding; the header itself comes
  // from our own list, in its place.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(kMaxIdleHandles));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kNeverAgeSeconds);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // proxy choice is ours, not libcurl's
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // TLS: 1.2 and 1.3, our roots, host verification, no session resumption.
  curl_easy_setopt(e, CURLOPT_SSLVERSION,
                   kTlsVersions);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION,
                   kTlsVersions);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, f);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, d);
  }
  // libcurl would add "Proxy-Connection: Keep-Alive" for proxies.
  h->proxyHeaders = curl_slist_append(nullptr, "Proxy-Connection:");
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, h->proxyHeaders);
  return h;
}

// Why the transfer failed before the final answer's headers.
Error RequestFailure(CURLcode rc, const http_internal::Handle& h, const Url& url, const std::string& proxy) {
  if (h.retryRefused) {
    return Error::New("the server closed a reused connection after the request was sent")
        .Mark(ErrorKind::kNetwork);
  }
  if (h.headerLimitExceeded) {
    return Error::New(StrCat("server response headers exceeded ", kMaxResponseHeaderBytes, " bytes"))
        .Mark(ErrorKind::kNetwork);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return TimeoutError("deadline exceeded while awaiting headers");
  if (rc == CURLE_OUT_OF_MEMORY && !h.headersDone) {
    // libcurl reports a response header line over 100 KiB this way.
    return Error::New("response header line too long (or out of memory)").Mark(ErrorKind::kNetwork);
  }
  long osErrno = 0;
  curl_easy_getinfo(h.easy, CURLINFO_OS_ERRNO, &osErrno);
  if (rc == CURLE_COULDNT_CONNECT && osErrno != 0) {
    // The proxy's URL may hold credentials, so it is not named.
    const std::string target = proxy.empty() ? StrCat("dial tcp ", url.authority) : "proxyconnect tcp";
    return Error::FromErrno(static_cast<int>(osErrno), target);
  }
  std::string text = h.errbuf[0] != '\0' ? std::string(h.errbuf) : std::string(curl_easy_strerror(rc));
  Error err = Error::New(std::move(text)).Mark(ErrorKind::kNetwork);
  if (osErrno == ECONNREFUSED) err = err.Mark(ErrorKind::kConnectionRefused);
  if (osErrno == ETIMEDOUT) err = err.Mark(ErrorKind::kTimeout);
  return err;
}

// Why the final answer's body ended early.
Error BodyFailure(CURLcode rc, const http_internal::Handle& h) {
  if (rc == CURLE_OPERATION_TIMEDOUT) return TimeoutError("deadline exceeded while reading the body");
  std::string text = h.errbuf[0] != '\0' ? std::string(h.errbuf) : std::string(curl_easy_strerror(rc));
  return Error::New(std::move(text)).Mark(ErrorKind::kNetwork);
}

}  // namespace

HttpResponse::HttpResponse(HttpTransport* transport, std::unique_ptr<Handle> handle, int status,
                           Error bodyError)
    : transport_(transport), handle_(std::move(handle)), status_(status), bodyError_(std::move(bodyError)) {}

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : transport_(other.transport_),
      handle_(std::move(other.handle_)),
      status_(other.status_),
      bodyError_(std::move(other.bodyError_)) {}

HttpResponse::~HttpResponse() {
  if (handle_ != nullptr) transport_->release(std::move(handle_));
}

std::string_view HttpResponse::body() const { return handle_ ? std::string_view(handle_->body) : ""; }

std::string& HttpResponse::bodyBuffer() { return handle_->body; }

HttpTransport::HttpTransport(HttpTransportOptions options) : options_(std::move(options)) {
  for (const HttpHeader& header : options_.headers) {
    if (!ValidHeaderValue(header.value)) {
      invalidHeader_ = Error::New(StrCat("invalid header field value for ", GoQuote(header.name)));
      break;
    }
  }
}

HttpTransport::~HttpTransport() = default;

Result<std::unique_ptr<HttpTransport>> HttpTransport::New(HttpTransportOptions options) {
  GlobalInit();
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(options)));
}

std::unique_ptr<http_internal::Handle> HttpTransport::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return NewHandle(options_.bodyPadding);
}

void HttpTransport::release(std::unique_ptr<Handle> handle) {
  if (handle->body.capacity() > kMaxRetainedBody) std::string().swap(handle->body);
  std::unique_ptr<Handle> surplus;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(handle));
    } else {
      surplus = std::move(handle);
    }
  }
  // `surplus` closes its connections here, outside the lock.
}

void HttpTransport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Handle>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle.swap(idle_);
  }
}

size_t HttpTransport::IdleHandles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

Result<std::shared_ptr<const Endpoint>> HttpTransport::endpointFor(const std::string& rawUrl) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (endpoint_ != nullptr && endpoint_->url.text == rawUrl) return endpoint_;
  }
  Result<Url> parsed = ParseUrl(rawUrl);
  if (!parsed.ok()) return parsed.error();
  // The process's proxy settings never change, so the endpoint's proxy is
  // chosen once.
  Result<std::string> proxy = ProxySelector::Process()->ProxyFor(parsed->scheme, parsed->host, parsed->port);
  auto endpoint = std::make_shared<const Endpoint>(Endpoint{std::move(*parsed), std::move(proxy)});
  std::lock_guard<std::mutex> lock(mu_);
  endpoint_ = endpoint;
  return endpoint;
}

void HttpTransport::PrepareEndpoint(const std::string& rawUrl) { (void)endpointFor(rawUrl); }

Result<HttpResponse> HttpTransport::Post(const std::string& rawUrl, std::string_view contentType,
                                         std::string_view body) {
  std::optional<Clock::time_point> deadline;
  const Clock::time_point start = Clock::now();
  // A limit too far away to be represented is no limit.
  if (options_.timeout.count() > 0 && options_.timeout < Clock::time_point::max() - start) {
    deadline = start + std::chrono::duration_cast<Clock::duration>(options_.timeout);
  }

  Result<std::shared_ptr<const Endpoint>> found = endpointFor(rawUrl);
  if (!found.ok()) return TransportError(rawUrl, found.error());
  const std::shared_ptr<const Endpoint> endpoint = std::move(*found);
  if (!invalidHeader_.ok()) return TransportError(endpoint->url, invalidHeader_);
  std::unique_ptr<Handle> h = acquire();
  if (h == nullptr) return TransportError(endpoint->url, Error::New("cannot create an HTTP handle"));
  CURL* e = h->easy;

  const Url* url = &endpoint->url;
  std::optional<Url> redirected;  // where the last redirect pointed
  bool withBody = true;
  std::string referer;
  for (int redirects = 0;;) {
    long timeoutMs = 0;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        release(std::move(h));
        return TransportError(*url, TimeoutError("deadline exceeded while awaiting headers"));
      }
      timeoutMs = static_cast<long>(left);
    }
    Result<std::string> proxy = redirected ? ProxySelector::Process()->ProxyFor(url->scheme, url->host, url->port)
                                           : endpoint->proxy;
    if (!proxy.ok()) {
      release(std::move(h));
      return TransportError(*url, proxy.error());
    }

    curl_slist* headers = h->requestHeaders.For(
        *url, withBody ? std::optional<size_t>(body.size()) : std::nullopt, contentType, referer,
        SendsCredentials(endpoint->url, *url), options_.headers);
    if (h->url != url->text) {
      h->url = url->text;
      curl_easy_setopt(e, CURLOPT_URL, h->url.c_str());
    }
    if (withBody) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (h->proxy != *proxy) {
      h->proxy = *proxy;
      curl_easy_setopt(e, CURLOPT_PROXY, h->proxy.c_str());
      // libcurl's own User-Agent line serves only a proxy's CONNECT (our
      // header list has ours); libcurl formats it for every request where
      // it is set, so it is set only where a proxy is used.
      curl_easy_setopt(e, CURLOPT_USERAGENT, h->proxy.empty() ? nullptr : UserAgent().c_str());
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Without an overall limit, connecting is bounded only by the system.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs > 0 ? timeoutMs : static_cast<long>(INT_MAX));

    h->StartRequest();
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = IsRedirectStatus(status) && !h->location.empty();

    if (rc != CURLE_OK) {
      if (h->headersDone && !redirect) {
        Error bodyError = BodyFailure(rc, *h);
        return HttpResponse(this, std::move(h), static_cast<int>(status), std::move(bodyError));
      }
      Error cause = RequestFailure(rc, *h, *url, *proxy);
      release(std::move(h));
      return TransportError(*url, cause);
    }
    if (!redirect) return HttpResponse(this, std::move(h), static_cast<int>(status), Error());

    if (redirects == kMaxRedirects) {
      const std::string location = h->location;
      release(std::move(h));
      return TransportError(location, Error::New(StrCat("stopped after ", kMaxRedirects, " redirects")));
    }
    Result<std::string> next = ResolveLocation(url->text, h->location);
    if (!next.ok()) {
      Error cause = Error::New(
          StrCat("failed to parse Location header ", GoQuote(h->location), ": ", next.error().message()));
      release(std::move(h));
      return TransportError(*url, cause);
    }
    Result<Url> nextUrl = ParseUrl(*next);
    if (!nextUrl.ok()) {
      release(std::move(h));
      return TransportError(*next, nextUrl.error());
    }
    if (status == 301 || status == 302 || status == 303) withBody = false;
    referer = (url->scheme == "https" && nextUrl->scheme == "http") ? "" : url->forReferer;
    redirected = std::move(*nextUrl);
    url = &*redirected;
    ++redirects;
  }
}

}  // namespace quarnix
