/*
 * Opens a client span for a request about to go out, and once libcurl has finished, turns the
 * handle's timings into the span's events. The transport sends the headers that Start collects and
 * calls End after the transfer. End has the outcome sorted into one failed phase, so at most one
 * phase ends in an error event. The execution trace is fed from the same timings but needs no
 * span. Both readers must run before the handle starts another transfer, which would replace the
 * timings.
 */
#include "pkg/plugin/client/http_tracing.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>

#include "base/strings.h"
#include "base/trace_events.h"
#include "diagnostics/tracing/tracing.h"

namespace quarnix::http_internal {

namespace {

using tracing::Attribute;

// The phase in which a transfer failed.
enum class Phase { kNone, kDns, kConnect, kTls, kSend, kReceive };

// "traceparent" -> "Traceparent", "uber-trace-id" -> "Uber-Trace-Id".
std::string CanonicalHeaderName(std::string_view key) {
  std::string name(key);
  bool upper = true;
  for (char& c : name) {
    // Only ASCII letters at the start or after a hyphen are raised; the others stay as they come,
    // so "x-traceID" becomes "X-TraceID".
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = c == '-';
  }
  return name;
}

// Collects what a propagator writes as header lines.
class HeaderList final : public tracing::HeaderCarrier {
 public:
  explicit HeaderList(std::vector<HttpHeader>* out) : out_(out) {}
  std::string_view Get(std::string_view) const override { return {}; }
  void Set(std::string_view key, std::string value) override {
    // Appends without looking for an earlier entry of that name, so the lines keep the order in
    // which the propagator sets them.
    out_->push_back({CanonicalHeaderName(key), std::move(value)});
  }

 private:
  // Borrowed; the vector must outlive the carrier.
  std::vector<HttpHeader>* out_;
};

bool IsIpLiteral(const std::string& host) {
  // Room for an IPv6 address also holds the shorter IPv4 one. inet_pton takes neither names nor
  // brackets: "::1" passes, "localhost" and "[::1]" do not.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsTlsFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED: return true;
    default: return false;
  }
}

// libcurl's time of `info` for this transfer, in microseconds from its start.
curl_off_t Micros(CURL* easy, CURLINFO info) {
  // Stays 0 when libcurl gives no value, which the callers read as a phase that was not reached.
  curl_off_t us = 0;
  curl_easy_getinfo(easy, info, &us);
  return us;
}

}  // namespace

void RecordPhaseTraceEvents(CURL* easy, int64_t start_nanos) {
  const curl_off_t lookup = Micros(easy, CURLINFO_NAMELOOKUP_TIME_T);
  const curl_off_t connect = Micros(easy, CURLINFO_CONNECT_TIME_T);
  const curl_off_t tls = Micros(easy, CURLINFO_APPCONNECT_TIME_T);
  const curl_off_t sent = Micros(easy, CURLINFO_PRETRANSFER_TIME_T);
  const curl_off_t first_byte = Micros(easy, CURLINFO_STARTTRANSFER_TIME_T);
  const curl_off_t total = Micros(easy, CURLINFO_TOTAL_TIME_T);
  const auto phase = [&](const char* name, curl_off_t from, curl_off_t to) {
    // Every timing counts from the start of the transfer, so a phase lasts the difference of two.
    // With lookup at 2000 us and connect at 5000 us, connecting starts 2,000,000 ns in and lasts
    // 3,000,000 ns. A phase never reached has 0 as its end and is dropped here.
    if (to > from) RecordTraceEvent(name, start_nanos + from * 1000, (to - from) * 1000);
  };
  phase("search dns", 0, lookup);
  phase("search connect", lookup, connect);
  if (tls > 0) phase("search tls", connect, tls);
  phase("search wait", sent, first_byte);
  // Without this check, a transfer that got no answer would show a receive phase running from 0 to
  // its total time.
  if (first_byte > 0) phase("search receive", first_byte, total);
}

std::optional<RequestSpan> RequestSpan::Start() {
  const tracing::Tracing* tracing = tracing::GlobalTracing();
  if (tracing == nullptr) return std::nullopt;
  tracing::Tracer::StartOptions options;
  options.kind = tracing::SpanKind::kClient;
  RequestSpan span(tracing->tracer().StartSpan(kOutgoingSpanName, options));
  tracing::PropagatedContext context;
  context.span = span.span_.context();
  // Points into the local span, so it is used up before the span is returned.
  HeaderList carrier(&span.headers_);
  tracing->propagator().Inject(context, carrier);
  // A first value for t0; TransferStarts replaces it just before the transfer, so that setup time
  // is not counted.
  span.transfer_start_ = Now();
  return span;
}

void RequestSpan::AddPhaseEvents(CURL* easy, const Url& url, CURLcode rc, const Error& error) {
  const TimePoint t0 = transfer_start_;
  const auto at = [&](CURLINFO info) { return t0 + std::chrono::microseconds(Micros(easy, info)); };
  const curl_off_t lookup = Micros(easy, CURLINFO_NAMELOOKUP_TIME_T);
  const curl_off_t connect = Micros(easy, CURLINFO_CONNECT_TIME_T);
  const curl_off_t tls = Micros(easy, CURLINFO_APPCONNECT_TIME_T);
  const curl_off_t pretransfer = Micros(easy, CURLINFO_PRETRANSFER_TIME_T);
  const TimePoint end = at(CURLINFO_TOTAL_TIME_T);
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  const bool fresh = connects > 0;
  const bool named = !IsIpLiteral(url.host);
  const bool https = url.scheme == "https";

  Phase failed = Phase::kNone;
  if (!error.ok()) {
    // libcurl's code names the phase where it can. A timeout has one code for all phases, so the
    // first timing still at 0 decides: for an https host name with lookup 1500 and connect 0 it is
    // kConnect, with connect 4000 it is kTls.
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
      failed = Phase::kDns;
    } else if (rc == CURLE_COULDNT_CONNECT) {
      failed = Phase::kConnect;
    } else if (IsTlsFailure(rc)) {
      failed = Phase::kTls;
    } else if (rc == CURLE_SEND_ERROR) {
      failed = Phase::kSend;
    } else if (rc == CURLE_OPERATION_TIMEDOUT && pretransfer == 0) {
      // Timed out on the way to a connection: in the phase that had not ended.
      failed = named && lookup == 0 ? Phase::kDns
               : connect == 0       ? Phase::kConnect
               : https              ? Phase::kTls
                                    : Phase::kConnect;
    } else {
      // Takes what is left, including a timeout after the request had begun (pretransfer above 0).
      failed = Phase::kReceive;
    }
  }
  // Built on demand, so the message is read only after a failure.
  const auto error_attributes = [&] { return std::vector<Attribute>{{"error", error.message()}}; };
  // The event that ends a phase: "<phase>.error" in the phase that failed,
  // "<phase>.done" otherwise.
  const auto phase_end = [&](std::string_view done, std::string_view error_name, Phase mine, TimePoint when) {
    if (failed == mine) {
      // Stamped with the end of the transfer, because the failed phase may have left its own
      // timing at 0, which would place the event before its start.
      span_.AddEvent(error_name, error_attributes(), end);
    } else {
      span_.AddEvent(done, {}, when);
    }
  };

  span_.AddEvent("http.getconn.start", {}, t0);
  // Relies on the order of Phase: kDns, kConnect and kTls are the steps to a connection. The
  // second half is needed because a failed lookup leaves no new connection to count.
  if (fresh || (failed >= Phase::kDns && failed <= Phase::kTls)) {
    if (named) {
      span_.AddEvent("http.dns.start", {}, t0);
      phase_end("http.dns.done", "http.dns.error", Phase::kDns, at(CURLINFO_NAMELOOKUP_TIME_T));
    }
    if (failed != Phase::kDns) {
      char* ip = nullptr;
      long port = 0;
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
      // An IPv6 address gets brackets to set off the port: "::1" and 8080 give "[::1]:8080". When
      // libcurl knows no address, the URL's host and port stand in.
      const std::string address = ip == nullptr || *ip == '\0' ? StrCat(url.host, ":", url.port)
                                  : std::string_view(ip).find(':') != std::string_view::npos
                                      ? StrCat("[", ip, "]:", port)
                                      : StrCat(ip, ":", port);
      const std::string connect_phase = StrCat("http.connect.", address);
      span_.AddEvent(connect_phase + ".start", {}, at(CURLINFO_NAMELOOKUP_TIME_T));
      phase_end(connect_phase + ".done", connect_phase + ".error", Phase::kConnect, at(CURLINFO_CONNECT_TIME_T));
    }
    if (https && failed != Phase::kDns && failed != Phase::kConnect && (tls > 0 || failed == Phase::kTls)) {
      span_.AddEvent("http.tls.start", {}, at(CURLINFO_CONNECT_TIME_T));
      phase_end("http.tls.done", "http.tls.error", Phase::kTls, at(CURLINFO_APPCONNECT_TIME_T));
    }
  }
  // No request was sent on this path, so no header, send or receive events follow.
  if (failed >= Phase::kDns && failed <= Phase::kTls) {
    span_.AddEvent("http.getconn.error", error_attributes(), end);
    return;
  }
  const TimePoint sent = at(CURLINFO_PRETRANSFER_TIME_T);
  span_.AddEvent("http.getconn.done", {{"http.conn.reused", !fresh}}, sent);
  span_.AddEvent("http.headers.start", {}, sent);
  span_.AddEvent("http.headers.done", {}, sent);
  span_.AddEvent("http.send.start", {}, sent);
  phase_end("http.send.done", "http.send.error", Phase::kSend, sent);
  if (failed == Phase::kSend) return;
  const curl_off_t first_byte = Micros(easy, CURLINFO_STARTTRANSFER_TIME_T);
  // With no first byte, a failed wait shows "http.receive.error" without a start event.
  if (first_byte > 0) span_.AddEvent("http.receive.start", {}, at(CURLINFO_STARTTRANSFER_TIME_T));
  phase_end("http.receive.done", "http.receive.error", Phase::kReceive, end);
}

void RequestSpan::End(CURL* easy, const Url& url, std::string_view method, CURLcode rc, const Error& failure,
                      long status, const Error& body_error) {
  if (!span_.IsRecording()) return;
  // A broken body still marks the receive phase as failed, while the attributes and the status
  // below follow the answer's code.
  AddPhaseEvents(easy, url, rc, failure.ok() ? body_error : failure);
  span_.SetAttribute("http.url", url.for_referer);
  span_.SetAttribute("http.method", method);
  if (!failure.ok()) {
    span_.SetStatus(tracing::SpanStatus::kError, "request failed");
    span_.RecordError(failure.message());
  } else {
    // libcurl reports -1 for an unstated length; that and 0 are left out.
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) span_.SetAttribute("http.content_length", static_cast<int64_t>(length));
    span_.SetAttribute("http.status_code", static_cast<int64_t>(status));
    if (status >= 400) span_.SetStatus(tracing::SpanStatus::kError, StrCat("error with HTTP status code ", status));
  }
  span_.End();
}

}  // namespace quarnix::http_internal
