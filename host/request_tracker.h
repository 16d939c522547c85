// RequestTracker wraps one host request (a call of an operation with an
// endpoint name: queryData, checkHealth, callResource, ...) the way the
// plugin runtime reports it: it computes the request's contextual log pairs
// once, and when the operation has finished it classifies the outcome, writes
// the "Plugin Request Completed" record (and, for queries, one "Partial data
// response error" record per failed query) and counts the request in
// "grafana_plugin_request_total".
//
// Outcome classes: "ok" (no error), "cancelled" (a cancellation), "error"
// (anything else); for a query without an operation error the most severe
// class among the per-query errors decides. Status source: "plugin", or
// "downstream" for an operation error caused downstream (explicitly marked,
// a time-out, a passed deadline or a cancellation); for queries the
// per-query sources decide.
//
// While tracing is on, the tracker also starts the request span
// "sdk.<endpoint>" as a child of the span active on the calling thread (the
// call's incoming RPC span), with "plugin_id", "org_id", "datasource_name"
// and "datasource_uid" (with data-source settings), "user" (with a user: the
// display name) and "tenant_id" (with a tenant) at the start, and at the end
// "request_status" and "status_source", the status error with the
// operation's error message and an exception event for it; the contextual
// pairs then include "traceID", the trace's 32 hexadecimal digits. While
// tracing is off none of this exists.
//
// Thread-compatible: one call owns its tracker.
#ifndef QUARNIX_HOST_REQUEST_TRACKER_H_
#define QUARNIX_HOST_REQUEST_TRACKER_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "diagnostics/log.h"
#include "diagnostics/tracing/span.h"
#include "host/records.h"

namespace quarnix {

// The pairs the runtime attaches to its records about a request, in order:
// "pluginID", "endpoint", "traceID" (when `trace_id` is not empty), "dsName"
// and "dsUID" (with data-source settings), "uname" (with settings and a user:
// the user's display name), and the pairs of the "loggerParamsCtxMetadata"
// metadata values of the form key:::value.
LogFields RequestLogPairs(const Context& call, const RequestContext& request, std::string_view trace_id = {});

// A cancellation: the error is or wraps a cancelled context, or carries the
// gRPC code CANCELLED.
bool IsCancellationError(const Error& error);
// Caused downstream: marked so, a time-out, a passed deadline or a cancellation.
bool IsDownstreamError(const Error& error);

class RequestTracker {
 public:
  // Notes the start time; `call` supplies the endpoint name and metadata.
  RequestTracker(const Context& call, const RequestContext& request);

  // The default logger with the request's contextual pairs.
  const Logger& logger() const { return logger_; }

  // Reports a finished operation other than a query.
  void Finish(const Error& op_error);
  // Reports a finished query operation. Without an operation error, the
  // per-query errors of `response` decide; their error sources may be set to
  // "downstream" (the response is changed).
  void FinishQuery(const Error& op_error, HostQueryResponse* response);

 private:
  void Report(std::string_view status, std::string_view status_source, const Error& op_error);

  std::string endpoint_;
  std::optional<tracing::Span> span_;  // while tracing is on
  Logger logger_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_REQUEST_TRACKER_H_
