// The span of one HTTP request of the search client, "HTTP Outgoing
// Request" (kind client), made only while tracing is on.
//
// Every request starts a trace of its own (searches do not carry the host
// request's context); the sampler decides it and the propagator writes its
// context into the request's headers (traceparent, uber-trace-id, ...,
// named in the canonical header form). A request that follows a redirect is
// a request of its own, with a span of its own. The span is a local root:
// while libcurl carries the request out, it is the active span and local
// root of the thread that sends it (active_span.h).
//
// When the exchange has ended the span gets "http.url" (the URL without
// user information) and "http.method"; after a transport failure the status
// error "request failed" and the error as an exception event; otherwise
// "http.content_length" (when the answer states a length above 0),
// "http.status_code", and for codes from 400 the status error "error with
// HTTP status code <code>". The connection phases become events, taken
// from libcurl's timings of the transfer (t0 is the start of the transfer,
// each *_TIME_T value is counted from it):
//
//   http.getconn.start           t0
//   http.dns.start / .done       t0 / NAMELOOKUP_TIME_T      new connections to a host name
//   http.connect.<ip:port>.start NAMELOOKUP_TIME_T            new connections; the address is
//   http.connect.<ip:port>.done  CONNECT_TIME_T               PRIMARY_IP and PRIMARY_PORT
//   http.tls.start / .done       CONNECT_TIME_T / APPCONNECT_TIME_T   new TLS connections
//   http.getconn.done            PRETRANSFER_TIME_T, with "http.conn.reused" (NUM_CONNECTS == 0)
//   http.headers.start / .done   PRETRANSFER_TIME_T
//   http.send.start / .done      PRETRANSFER_TIME_T
//   http.receive.start           STARTTRANSFER_TIME_T (the answer's first byte)
//   http.receive.done            TOTAL_TIME_T (the body read to its end)
//
// libcurl 7.88 reports no time for the end of writing the request: it
// writes the request line, the headers and a body that fits its 64 KiB
// upload buffer (as search bodies do) in one send right after
// PRETRANSFER_TIME_T, so the header and send events share that instant. A
// failure ends the phase it happened in with ".error" (at TOTAL_TIME_T,
// with "error": the failure's message): name resolution "http.dns",
// connecting "http.connect.<ip:port>", TLS "http.tls" (each also ending
// "http.getconn"), sending "http.send", anything later "http.receive". No
// header values are recorded.
//
// Thread-compatible: one request owns its span.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_HTTP_TRACING_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_HTTP_TRACING_H_

#include <curl/curl.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "diagnostics/tracing/span.h"
#include "pkg/plugin/client/http_url.h"
#include "pkg/plugin/client/request_headers.h"

namespace quarnix::http_internal {

inline constexpr std::string_view kOutgoingSpanName = "HTTP Outgoing Request";

class RequestSpan {
 public:
  // The span of a request about to be sent; nullopt while tracing is off.
  static std::optional<RequestSpan> Start();

  // The trace headers for the request.
  const std::vector<HttpHeader>& headers() const { return headers_; }
  const tracing::SpanContext& context() const { return span_.context(); }

  // Notes that libcurl starts the transfer now (t0 of the phase events).
  void TransferStarts() { transfer_start_ = Now(); }

  // Records how the request went on `easy` and ends the span. `failure` is
  // the transport error when no answer came (then `status` is unused);
  // `body_error` says why the answer's body broke off.
  void End(CURL* easy, const Url& url, std::string_view method, CURLcode rc, const Error& failure, long status,
           const Error& body_error);

 private:
  explicit RequestSpan(tracing::Span span) : span_(std::move(span)) {}
  void AddPhaseEvents(CURL* easy, const Url& url, CURLcode rc, const Error& error);

  tracing::Span span_;
  std::vector<HttpHeader> headers_;
  TimePoint transfer_start_;
};

// While the execution trace records (base/trace_events.h), the phases of the
// transfer that began at `start_nanos` (the trace's clock) on this thread,
// from libcurl's timings: "search dns", "search connect", "search tls",
// "search wait" (request sent, no answer yet) and "search receive". Phases
// that did not happen (a reused connection) are left out.
void RecordPhaseTraceEvents(CURL* easy, int64_t start_nanos);

}  // namespace quarnix::http_internal

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_HTTP_TRACING_H_
