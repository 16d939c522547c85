#include "pkg/plugin/client/connection_pool.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "pkg/plugin/client/trust_store.h"

namespace quarnix::http_internal {

namespace {

constexpr long kTlsVersions =
    static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
// A stated Content-Length beyond this does not size the body buffer at once
// (the buffer grows as the bytes come); no answer that large can be read.
constexpr curl_off_t kMaxPresizedBody = curl_off_t{1} << 32;
// Idle connections are never closed for their age (libcurl's default is 118 s).
constexpr long kNeverAgeSeconds = 1L << 30;

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

CURLcode OnSslContext(CURL*, void* sslctx, void*) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslctx);
  UseSystemRoots(ctx);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

}  // namespace

Handle::~Handle() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(proxy_headers);
}

void Handle::StartRequest() {
  body.clear();
  errbuf[0] = '\0';
  block_status = 0;
  headers_done = false;
  header_bytes = 0;
  header_limit_exceeded = false;
  location.clear();
  prereq_calls = 0;
  retry_refused = false;
}

void Handle::MakeBodyRoom(size_t more) {
  const size_t need = body.size() + more + padding;
  if (need <= body.capacity()) return;
  if (body.empty()) {
    // The first bytes of the body: its stated length (of the bytes as sent,
    // so of a gzip answer only a lower bound) sizes the buffer at once, so
    // that it is neither grown nor first touched in small steps. The stated
    // length may be wrong; a buffer that cannot be had is not an error here.
    curl_off_t stated = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated);
    if (stated > 0 && stated <= kMaxPresizedBody && body.TryReserve(static_cast<size_t>(stated) + padding) &&
        need <= body.capacity()) {
      return;
    }
  }
  body.reserve(std::max(need, body.capacity() * 2));
}

size_t Handle::OnBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handle*>(user);
  const size_t len = size * n;
  h->MakeBodyRoom(len);
  h->body.append(data, len);
  return len;
}

size_t Handle::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handle*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {  // a new header block: status line
    h->header_bytes = 0;
    h->location.clear();
    h->block_status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      long long status = 0;
      if (ParseInt64(line.substr(space + 1, 3), status)) h->block_status = static_cast<long>(status);
    }
  }
  h->header_bytes += len;
  if (h->header_bytes > kMaxResponseHeaderBytes) {
    h->header_limit_exceeded = true;
    return 0;  // aborts the transfer
  }
  if (h->headers_done) return len;  // trailers
  // Only the blank line that ends the block and "Location" matter here; a
  // line that starts with another letter is neither.
  if (len > 0 && (data[0] | 0x20) != 'l' && !IsAsciiSpace(data[0])) return len;
  const std::string_view content = TrimSpace(line);
  if (content.empty()) {
    if (h->block_status >= 200) h->headers_done = true;
  } else if (StartsWithIgnoreCase(content, "location:")) {
    h->location = std::string(TrimSpace(content.substr(9)));
  }
  return len;
}

// Called before every request libcurl sends, also before its own resend on
// a fresh connection when a reused one failed. A resend is allowed once,
// and only when nothing of the first attempt had been written.
int Handle::OnPrereq(void* user, char*, char*, int, int) {
  auto* h = static_cast<Handle*>(user);
  ++h->prereq_calls;
  if (h->prereq_calls == 1) return CURL_PREREQFUNC_OK;
  long written = 0;
  curl_easy_getinfo(h->easy, CURLINFO_REQUEST_SIZE, &written);
  if (h->prereq_calls > 2 || written > 0) {
    h->retry_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::unique_ptr<Handle> NewHandle(size_t padding) {
  auto h = std::make_unique<Handle>();
  h->padding = padding;
  h->easy = curl_easy_init();
  if (h->easy == nullptr) return nullptr;
  CURL* e = h->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Handle::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Handle::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, h.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Handle::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, h.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
  // Decoding is switched on by naming the encoding; the header itself comes
  // from our own list, in its place.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Large answers come in reads of up to 256 KiB rather than libcurl's 16:
  // a sixteenth of the reads, wakeups and acknowledgements, about a tenth of
  // the CPU of a 30 MB query. Each handle keeps its buffer while it lives.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L << 10);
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
  curl_easy_setopt(e, CURLOPT_SSLVERSION, kTlsVersions);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, kTlsVersions);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, f);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, d);
  }
  // libcurl would add "Proxy-Connection: Keep-Alive" for proxies.
  h->proxy_headers = curl_slist_append(nullptr, "Proxy-Connection:");
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, h->proxy_headers);
  return h;
}

std::unique_ptr<Handle> ConnectionPool::Acquire() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return NewHandle(body_padding_);
}

void ConnectionPool::Release(std::unique_ptr<Handle> handle) {
  if (handle->body.mapped()) handle->body.Release();
  std::unique_ptr<Handle> surplus;
  {
    MutexLock lock(mu_);
    if (!closed_ && idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(handle));
    } else {
      surplus = std::move(handle);
    }
  }
  // `surplus` closes its connections here, outside the lock.
}

void ConnectionPool::CloseIdle() {
  std::vector<std::unique_ptr<Handle>> idle;
  {
    MutexLock lock(mu_);
    idle.swap(idle_);
  }
}

void ConnectionPool::Close() {
  std::vector<std::unique_ptr<Handle>> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

size_t ConnectionPool::IdleCount() const {
  MutexLock lock(mu_);
  return idle_.size();
}

}  // namespace quarnix::http_internal
