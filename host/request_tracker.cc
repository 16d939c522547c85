/*
 * Follows one host request from construction to its completion record. The constructor starts a
 * span, passes its trace id to the request's logger and then takes the start time; later Finish or
 * FinishQuery turns the outcome into a status and a status source. Both end in Report, which
 * writes the log record, counts the request and ends the span, so a tracker is to be finished
 * exactly once, by one of the two.
 */
#include "host/request_tracker.h"

#include <grpcpp/support/status_code_enum.h>

#include "base/strings.h"
#include "diagnostics/log_time.h"
#include "diagnostics/tracing/active_span.h"
#include "diagnostics/tracing/tracing.h"
#include "host/host_metrics.h"

namespace quarnix {

namespace {

constexpr std::string_view kSeparator = ":::";
constexpr std::string_view kPlugin = "plugin";
constexpr std::string_view kDownstream = "downstream";

// FinishQuery takes std::max over these, so the numeric order is the order of severity: a
// cancelled query beside a failed one gives kError.
enum class Severity { kOk = 0, kCancelled = 1, kError = 2 };

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::kOk: return "ok";
    case Severity::kCancelled: return "cancelled";
    case Severity::kError: break;
  }
  return "error";
}

Severity Classify(const Error& error) {
  if (error.ok()) return Severity::kOk;
  return IsCancellationError(error) ? Severity::kCancelled : Severity::kError;
}

// The status a failed query is reported with when it carries none of its own.
int PartialStatusFromError(const Error& error) {
  // Walks from the outermost error towards its causes and takes the first kind it knows, so a
  // network error wrapping a time-out gives 502, not 504. A chain with none of these kinds gives
  // 500.
  for (const Error* e = &error; e != nullptr && !e->ok(); e = e->cause()) {
    if (e->HasOwn(ErrorKind::kTimeout)) return 504;
    if (e->HasOwn(ErrorKind::kPermissionDenied)) return 401;
    if (e->HasOwn(ErrorKind::kNetwork)) return 502;
  }
  return 500;
}

// The request span, a child of the call's span, when tracing is on.
std::optional<tracing::Span> StartRequestSpan(const Context& call, const RequestContext& request) {
  const tracing::Tracing* tracing = tracing::GlobalTracing();
  if (tracing == nullptr) return std::nullopt;
  tracing::Tracer::StartOptions options;
  options.parent = tracing::ActiveSpanContext();
  tracing::Span span = tracing->tracer().StartSpan(StrCat("sdk.", call.endpoint), options);
  // A span that does not record gets no attributes but is still returned, so that its trace id
  // reaches the log pairs.
  if (span.IsRecording()) {
    span.SetAttribute("plugin_id", request.pluginId);
    span.SetAttribute("org_id", request.orgId);
    if (request.dataSourceInstanceSettings.has_value()) {
      span.SetAttribute("datasource_name", request.dataSourceInstanceSettings->name);
      span.SetAttribute("datasource_uid", request.dataSourceInstanceSettings->uid);
    }
    if (request.user.has_value()) span.SetAttribute("user", request.user->name);
    if (!call.tenant_id.empty()) span.SetAttribute("tenant_id", call.tenant_id);
  }
  return span;
}

std::string TraceIdOf(const std::optional<tracing::Span>& span) {
  return span.has_value() ? span->context().trace_id.Hex() : std::string();
}

}  // namespace

bool IsCancellationError(const Error& error) {
  return error.IsCancelled() || error.GrpcCode() == static_cast<int>(grpc::StatusCode::CANCELLED);
}

bool IsDownstreamError(const Error& error) {
  return error.Is(ErrorKind::kDownstream) || error.IsTimeout() || error.IsDeadlineExceeded() ||
         IsCancellationError(error);
}

LogFields RequestLogPairs(const Context& call, const RequestContext& request, std::string_view trace_id) {
  LogFields pairs;
  pairs.Add("pluginID", request.pluginId);
  pairs.Add("endpoint", call.endpoint);
  if (!trace_id.empty()) pairs.Add("traceID", trace_id);
  if (request.dataSourceInstanceSettings.has_value()) {
    pairs.Add("dsName", request.dataSourceInstanceSettings->name);
    pairs.Add("dsUID", request.dataSourceInstanceSettings->uid);
    if (request.user.has_value()) pairs.Add("uname", request.user->name);
  }
  auto [first, last] = call.metadata.equal_range("loggerparamsctxmetadata");
  for (auto it = first; it != last; ++it) {
    std::string_view value = it->second;
    size_t at = value.find(kSeparator);
    if (at == std::string_view::npos) continue;
    std::string_view key = value.substr(0, at);
    // The split is at the first separator: "a:::b" gives a=b, while "a::::b" gives a=":b", since
    // the text after the split holds no further full separator.
    std::string_view text = value.substr(at + kSeparator.size());
    // Exactly two non-empty parts: a second separator makes three.
    if (key.empty() || text.empty() || text.find(kSeparator) != std::string_view::npos) continue;
    pairs.Add(key, text);
  }
  return pairs;
}

// Members are initialized in the order of their declaration, and span_ must stay before logger_,
// whose pairs need the trace id. start_ comes last, so the reported duration leaves out the set-up
// of span and logger.
RequestTracker::RequestTracker(const Context& call, const RequestContext& request)
    : endpoint_(call.endpoint),
      span_(StartRequestSpan(call, request)),
      logger_(DefaultLogger().Derive(RequestLogPairs(call, request, TraceIdOf(span_)))),
      start_(std::chrono::steady_clock::now()) {}

void RequestTracker::Finish(const Error& op_error) {
  Report(SeverityName(Classify(op_error)), IsDownstreamError(op_error) ? kDownstream : kPlugin, op_error);
}

void RequestTracker::FinishQuery(const Error& op_error, HostQueryResponse* response) {
  if (op_error || response == nullptr) {
    Finish(op_error);
    return;
  }
  Severity worst = Severity::kOk;
  bool any_plugin = false;
  bool any_downstream = false;
  for (auto& [ref_id, result] : *response) {
    if (result.error.ok()) continue;
    worst = std::max(worst, Classify(result.error));
    // A source already set to "plugin" or "downstream" is kept, even for a time-out. Another value
    // is replaced only when the error is a downstream one; otherwise it stays and counts as plugin
    // below.
    if (result.errorSource != kPlugin && result.errorSource != kDownstream && IsDownstreamError(result.error)) {
      result.errorSource = std::string(kDownstream);
    }
    int status = result.status;
    // A status outside 100 to 599, such as 0, is replaced for the log record only; the result in
    // the response keeps its own.
    if (status < 100 || status > 599) status = PartialStatusFromError(result.error);
    logger_.Error("Partial data response error",
                  {"refID", ref_id, "status", status, "error", result.error, "statusSource", result.errorSource});
    if (result.errorSource == kDownstream) {
      any_downstream = true;
    } else {
      any_plugin = true;
    }
  }
  // Downstream only when every failed query was: a downstream time-out beside one plugin failure
  // is reported as plugin, and so is a response without failures.
  std::string_view source = (!any_plugin && any_downstream) ? kDownstream : kPlugin;
  Report(SeverityName(worst), source, op_error);
}

void RequestTracker::Report(std::string_view status, std::string_view status_source, const Error& op_error) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  std::string duration = FormatDuration(elapsed);
  // Only the class "error" is logged as an error; cancelled requests go to debug level with the
  // successful ones.
  LogLevel level = status == "error" ? LogLevel::kError : LogLevel::kDebug;
  if (op_error) {
    logger_.Log(level, "Plugin Request Completed",
                {"status", status, "duration", duration, "error", op_error, "statusSource", status_source});
  } else {
    logger_.Log(level, "Plugin Request Completed",
                {"status", status, "duration", duration, "statusSource", status_source});
  }
  HostMetrics::Get().RequestCompleted(endpoint_, status, status_source);
  if (span_.has_value()) {
    span_->SetAttribute("request_status", status);
    span_->SetAttribute("status_source", status_source);
    if (op_error) {
      span_->SetStatus(tracing::SpanStatus::kError, op_error.message());
      span_->RecordError(op_error.message());
    }
    span_->End();
  }
}

}  // namespace quarnix
