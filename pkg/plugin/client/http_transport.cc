#include "pkg/plugin/client/http_transport.h"

#include <curl/curl.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <span>
#include <utility>

#include "base/strings.h"
#include "base/trace_events.h"
#include "diagnostics/tracing/active_span.h"
#include "pkg/plugin/client/http_tracing.h"
#include "pkg/plugin/client/http_url.h"
#include "pkg/plugin/client/proxy_config.h"

namespace quarnix {

namespace http_internal {

// An endpoint with the proxy its requests take.
struct Endpoint {
  Url url;
  Result<std::string> proxy;  // "" for none; an error when none may be used
};

}  // namespace http_internal

namespace {

using Clock = std::chrono::steady_clock;
using http_internal::Endpoint;
using http_internal::Handle;
using http_internal::Url;

constexpr int kMaxRedirects = 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// When an exchange that starts now must end; none for a limit of zero or
// less, or one too far away to be represented.
std::optional<Clock::time_point> DeadlineAfter(std::chrono::nanoseconds timeout) {
  const Clock::time_point start = Clock::now();
  if (timeout.count() <= 0 || timeout >= Clock::time_point::max() - start) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(timeout);
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error TimeoutError(std::string_view text) {
  return Error::New(std::string(text)).Mark(ErrorKind::kTimeout).Mark(ErrorKind::kDeadlineExceeded);
}

Error TransportError(const Url& url, const Error& cause) {
  return Error::Wrap(StrCat("Post ", GoQuote(url.for_messages), ": ", cause.message()), cause)
      .Mark(ErrorKind::kNetwork);
}

Error TransportError(const std::string& url, const Error& cause) {
  Url plain;
  plain.for_messages = url;
  return TransportError(plain, cause);
}

// Why the transfer failed before the final answer's headers.
Error RequestFailure(CURLcode rc, const Handle& h, const Url& url, const std::string& proxy) {
  if (h.retry_refused) {
    return Error::New("the server closed a reused connection after the request was sent").Mark(ErrorKind::kNetwork);
  }
  if (h.header_limit_exceeded) {
    return Error::New(StrCat("server response headers exceeded ", kMaxResponseHeaderBytes, " bytes"))
        .Mark(ErrorKind::kNetwork);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return TimeoutError("deadline exceeded while awaiting headers");
  if (rc == CURLE_OUT_OF_MEMORY && !h.headers_done) {
    // libcurl reports a response header line over 100 KiB this way.
    return Error::New("response header line too long (or out of memory)").Mark(ErrorKind::kNetwork);
  }
  long os_errno = 0;
  curl_easy_getinfo(h.easy, CURLINFO_OS_ERRNO, &os_errno);
  if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
    // The proxy's URL may hold credentials, so it is not named.
    const std::string target = proxy.empty() ? StrCat("dial tcp ", url.authority) : "proxyconnect tcp";
    return Error::FromErrno(static_cast<int>(os_errno), target);
  }
  std::string text = h.errbuf[0] != '\0' ? std::string(h.errbuf) : std::string(curl_easy_strerror(rc));
  Error err = Error::New(std::move(text)).Mark(ErrorKind::kNetwork);
  if (os_errno == ECONNREFUSED) err = err.Mark(ErrorKind::kConnectionRefused);
  if (os_errno == ETIMEDOUT) err = err.Mark(ErrorKind::kTimeout);
  return err;
}

// Why the final answer's body ended early.
Error BodyFailure(CURLcode rc, const Handle& h) {
  if (rc == CURLE_OPERATION_TIMEDOUT) return TimeoutError("deadline exceeded while reading the body");
  std::string text = h.errbuf[0] != '\0' ? std::string(h.errbuf) : std::string(curl_easy_strerror(rc));
  return Error::New(std::move(text)).Mark(ErrorKind::kNetwork);
}

// One request of an exchange: where it goes and how. The first goes to the
// endpoint; each followed redirect turns the hop into the next one.
struct Hop {
  explicit Hop(const Url& endpoint) : url(&endpoint) {}
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  // Turns this hop into the request that the redirect answer to it asks
  // for: a GET without body after 301, 302 and 303, the same request after
  // 307 and 308. Fails when `location` does not lead to a usable URL.
  Error Follow(long status, const std::string& location) {
    Result<std::string> resolved = http_internal::ResolveLocation(url->text, location);
    if (!resolved.ok()) {
      return TransportError(*url, Error::New(StrCat("failed to parse Location header ", GoQuote(location), ": ",
                                                    resolved.error().message())));
    }
    Result<Url> next = http_internal::ParseUrl(*resolved);
    if (!next.ok()) return TransportError(*resolved, next.error());
    if (status == 301 || status == 302 || status == 303) with_body = false;
    referer = (url->scheme == "https" && next->scheme == "http") ? "" : url->for_referer;
    redirected = std::move(*next);
    url = &*redirected;
    return Error();
  }

  const Url* url;                 // the endpoint's, or *redirected
  std::optional<Url> redirected;  // where the last redirect pointed
  bool with_body = true;          // the POST with its body, else a GET
  std::string referer;            // empty for none
};

// What the answer to one hop came to.
struct HopAnswer {
  long status = 0;
  bool redirect = false;  // a redirect status with a Location, to be followed
  Error body_error;       // why the body ended early; final answers only
};

// What every hop of one exchange sends, and when the exchange must end.
struct Exchange {
  const Endpoint& endpoint;
  const std::vector<HttpHeader>& fixed_headers;
  std::string_view content_type;
  std::string_view body;
  std::optional<Clock::time_point> deadline;

  // Sends `hop`'s request on `h` and reads the answer; fails, naming the
  // hop's URL, when no answer came.
  Result<HopAnswer> Send(Handle& h, const Hop& hop) const {
    const Url& url = *hop.url;
    long timeout_ms = 0;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return TransportError(url, TimeoutError("deadline exceeded while awaiting headers"));
      timeout_ms = static_cast<long>(left);
    }
    Result<std::string> proxy =
        hop.redirected ? ProxySelector::Process()->ProxyFor(url.scheme, url.host, url.port) : endpoint.proxy;
    if (!proxy.ok()) return TransportError(url, proxy.error());

    CURL* e = h.easy;
    // Every request is a span of its own, while tracing is on.
    std::optional<http_internal::RequestSpan> span = http_internal::RequestSpan::Start();
    curl_slist* headers =
        h.request_headers.For(url, hop.with_body ? std::optional<size_t>(body.size()) : std::nullopt, content_type,
                              hop.referer, http_internal::SendsCredentials(endpoint.url, url), fixed_headers,
                              span ? std::span<const HttpHeader>(span->headers()) : std::span<const HttpHeader>());
    if (h.url != url.text) {
      h.url = url.text;
      curl_easy_setopt(e, CURLOPT_URL, h.url.c_str());
    }
    if (hop.with_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (h.proxy != *proxy) {
      h.proxy = *proxy;
      curl_easy_setopt(e, CURLOPT_PROXY, h.proxy.c_str());
      // libcurl's own User-Agent line serves only a proxy's CONNECT (our
      // header list has ours); libcurl formats it for every request where
      // it is set, so it is set only where a proxy is used.
      curl_easy_setopt(e, CURLOPT_USERAGENT, h.proxy.empty() ? nullptr : http_internal::UserAgent().c_str());
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Without an overall limit, connecting is bounded only by the system.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms > 0 ? timeout_ms : static_cast<long>(INT_MAX));

    h.StartRequest();
    // The request's span is its thread's local root while the transfer runs.
    std::optional<tracing::ActiveSpanScope> active;
    if (span) {
      active.emplace(span->context(), http_internal::kOutgoingSpanName, /*local_root=*/true);
      span->TransferStarts();
    }
    const int64_t trace_start = TraceRecording() ? TraceClockNanos() : 0;
    const CURLcode rc = curl_easy_perform(e);
    active.reset();
    if (trace_start != 0) http_internal::RecordPhaseTraceEvents(e, trace_start);
    HopAnswer answer;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.redirect = IsRedirectStatus(answer.status) && !h.location.empty();
    Error failure;
    if (rc != CURLE_OK) {
      // A final answer whose body broke off is still the answer.
      if (h.headers_done && !answer.redirect) {
        answer.body_error = BodyFailure(rc, h);
      } else {
        failure = TransportError(url, RequestFailure(rc, h, url, *proxy));
      }
    }
    if (span) span->End(e, url, hop.with_body ? "POST" : "GET", rc, failure, answer.status, answer.body_error);
    if (failure) return failure;
    return answer;
  }
};

}  // namespace

HttpResponse::HttpResponse(HttpTransport* transport, std::unique_ptr<Handle> handle, int status, Error body_error)
    : transport_(transport), handle_(std::move(handle)), status_(status), body_error_(std::move(body_error)) {}

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : transport_(other.transport_),
      handle_(std::move(other.handle_)),
      status_(other.status_),
      body_error_(std::move(other.body_error_)) {}

HttpResponse::~HttpResponse() {
  if (handle_ != nullptr) transport_->pool_.Release(std::move(handle_));
}

std::string_view HttpResponse::body() const {
  return handle_ ? std::string_view(handle_->body.data(), handle_->body.size()) : "";
}

PageVector<char>& HttpResponse::BodyBuffer() { return handle_->body; }

HttpTransport::HttpTransport(HttpTransportOptions options)
    : options_(std::move(options)), pool_(options_.body_padding) {
  for (const HttpHeader& header : options_.headers) {
    if (!http_internal::ValidHeaderValue(header.value)) {
      invalid_header_ = Error::New(StrCat("invalid header field value for ", GoQuote(header.name)));
      break;
    }
  }
}

HttpTransport::~HttpTransport() = default;

Result<std::unique_ptr<HttpTransport>> HttpTransport::New(HttpTransportOptions options) {
  GlobalInit();
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(options)));
}

void HttpTransport::CloseIdleConnections() { pool_.CloseIdle(); }

void HttpTransport::Retire() { pool_.Close(); }

size_t HttpTransport::IdleHandles() const { return pool_.IdleCount(); }

Result<std::shared_ptr<const Endpoint>> HttpTransport::EndpointFor(const std::string& raw_url) {
  {
    MutexLock lock(endpoint_mu_);
    if (endpoint_ != nullptr && endpoint_->url.text == raw_url) return endpoint_;
  }
  Result<Url> parsed = http_internal::ParseUrl(raw_url);
  if (!parsed.ok()) return parsed.error();
  // The process's proxy settings never change, so the endpoint's proxy is
  // chosen once.
  Result<std::string> proxy = ProxySelector::Process()->ProxyFor(parsed->scheme, parsed->host, parsed->port);
  auto endpoint = std::make_shared<const Endpoint>(Endpoint{std::move(*parsed), std::move(proxy)});
  MutexLock lock(endpoint_mu_);
  endpoint_ = endpoint;
  return endpoint;
}

void HttpTransport::PrepareEndpoint(const std::string& raw_url) { (void)EndpointFor(raw_url); }

Result<HttpResponse> HttpTransport::Post(const std::string& raw_url, std::string_view content_type,
                                         std::string_view body) {
  const std::optional<Clock::time_point> deadline = DeadlineAfter(options_.timeout);
  Result<std::shared_ptr<const Endpoint>> endpoint = EndpointFor(raw_url);
  if (!endpoint.ok()) return TransportError(raw_url, endpoint.error());
  if (!invalid_header_.ok()) return TransportError((*endpoint)->url, invalid_header_);
  std::unique_ptr<Handle> h = pool_.Acquire();
  if (h == nullptr) return TransportError((*endpoint)->url, Error::New("cannot create an HTTP handle"));

  // One request per hop, until an answer that is not a redirect to follow,
  // or a failure.
  const Exchange exchange{**endpoint, options_.headers, content_type, body, deadline};
  Hop hop((*endpoint)->url);
  Result<HopAnswer> answer = exchange.Send(*h, hop);
  for (int redirects = 0; answer.ok() && answer->redirect; ++redirects) {
    const Error refused =
        redirects == kMaxRedirects
            ? TransportError(h->location, Error::New(StrCat("stopped after ", kMaxRedirects, " redirects")))
            : hop.Follow(answer->status, h->location);
    answer = refused ? Result<HopAnswer>(refused) : exchange.Send(*h, hop);
  }
  if (!answer.ok()) {
    pool_.Release(std::move(h));
    return answer.error();
  }
  return HttpResponse(this, std::move(h), static_cast<int>(answer->status), std::move(answer->body_error));
}

}  // namespace quarnix
