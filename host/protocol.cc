/*
 * Translates between pluginv2 messages and the host's own records, in both directions. Requests
 * are decoded from the outside in: the plugin context first, then the queries in wire order, and
 * the first failure refuses the whole request. Responses are more forgiving, since a result whose
 * frames cannot be encoded is turned into an error entry while its neighbours go out normally.
 * Errors leave by two routes: HttpStatusFromError gives a status to a single query result, and
 * StatusFromError gives one to the whole call.
 */
#include "host/protocol.h"

#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "frames/arrow.h"

namespace quarnix {

namespace {

constexpr int64_t kNanosPerMilli = 1000000;
// The millisecond counts whose nanosecond count fits in a signed 64-bit value.
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / kNanosPerMilli;
// Integer division truncates toward zero, so the two limits are symmetric: -9223372036854 and
// 9223372036854. Multiplying either by kNanosPerMilli stays inside 64 bits.
constexpr int64_t kMinMillis = std::numeric_limits<int64_t>::min() / kNanosPerMilli;

StringMap CopyMap(const google::protobuf::Map<std::string, std::string>& wire) {
  return StringMap(wire.begin(), wire.end());
}

// Nothing reads the user agent; we keep it when it is plain printable UTF-8.
bool IsWellFormedUserAgent(std::string_view s) {
  // An absent user agent reads as an empty string on the wire, so refusing it here leaves the
  // record's optional unset.
  if (s.empty()) return false;
  while (!s.empty()) {
    size_t n = ValidUtf8SequenceLength(s);
    if (n == 0) return false;
    // Control characters, including tab and newline, and DEL are refused. The test applies to
    // one-byte sequences; longer ones are skipped whole by the remove_prefix below.
    if (n == 1 && (static_cast<unsigned char>(s[0]) < 0x20 || s[0] == 0x7f)) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The type is filled from the plugin ID of the surrounding context, not from the settings message.
// The time is decoded first because it is the one field that can fail.
Result<InstanceSettings> DecodeDataSourceSettings(const pluginv2::DataSourceInstanceSettings& wire,
                                                  const std::string& plugin_id) {
  Result<TimePoint> updated = TimeFromEpochMillis(wire.lastupdatedms(), "lastUpdatedMS");
  if (!updated.ok()) return updated.error();
  InstanceSettings settings;
  settings.id = wire.id();
  settings.uid = wire.uid();
  settings.type = plugin_id;
  settings.name = wire.name();
  settings.url = wire.url();
  settings.user = wire.user();
  settings.database = wire.database();
  settings.basicAuthEnabled = wire.basicauthenabled();
  settings.basicAuthUser = wire.basicauthuser();
  settings.jsonData = wire.jsondata();
  settings.decryptedSecureJsonData = CopyMap(wire.decryptedsecurejsondata());
  settings.updated = *updated;
  settings.apiVersion = wire.apiversion();
  return settings;
}

Result<AppInstanceSettings> DecodeAppSettings(const pluginv2::AppInstanceSettings& wire) {
  Result<TimePoint> updated = TimeFromEpochMillis(wire.lastupdatedms(), "lastUpdatedMS");
  if (!updated.ok()) return updated.error();
  AppInstanceSettings settings;
  settings.jsonData = wire.jsondata();
  settings.decryptedSecureJsonData = CopyMap(wire.decryptedsecurejsondata());
  settings.updated = *updated;
  settings.apiVersion = wire.apiversion();
  return settings;
}

// Both ends of the time range are checked for range but not against each other, so a start after
// the end passes through unchanged.
Result<HostQuery> DecodeDataQuery(const pluginv2::DataQuery& wire) {
  // Presence is tested rather than content: a time range that is present but empty decodes as 0 to
  // 0 and is accepted.
  if (!wire.has_timerange()) {
    return MalformedRequest(StrCat("malformed request: query ", GoQuote(wire.refid()), " has no timeRange"));
  }
  Result<TimePoint> from = TimeFromEpochMillis(wire.timerange().fromepochms(), "fromEpochMS");
  // The wrap adds the query's reference ID, which tells the host which of several queries was
  // refused. The gRPC code of the inner error still reaches StatusFromError.
  if (!from.ok()) return Error::Wrapf(StrCat("query ", GoQuote(wire.refid())), from.error());
  Result<TimePoint> to = TimeFromEpochMillis(wire.timerange().toepochms(), "toEpochMS");
  if (!to.ok()) return Error::Wrapf(StrCat("query ", GoQuote(wire.refid())), to.error());
  HostQuery query;
  query.refId = wire.refid();
  query.queryType = wire.querytype();
  query.maxDataPoints = wire.maxdatapoints();
  query.interval = std::chrono::milliseconds(wire.intervalms());
  query.timeRange.from = *from;
  query.timeRange.to = *to;
  query.json = wire.json();
  return query;
}

}  // namespace

Error MalformedRequest(std::string message) {
  return Error::WithGrpcStatus(static_cast<int>(grpc::StatusCode::UNKNOWN), std::move(message));
}

Result<TimePoint> TimeFromEpochMillis(int64_t ms, std::string_view what) {
  // The check must come before the multiplication, because signed overflow is undefined. For
  // example, 9223372036855 ms would need 9223372036855000000 ns, more than the 64-bit maximum of
  // 9223372036854775807.
  if (ms > kMaxMillis || ms < kMinMillis) {
    return MalformedRequest(StrCat("malformed request: ", what, " ", ms, " is outside the representable time range (",
                                   kMinMillis, " to ", kMaxMillis, " milliseconds)"));
  }
  return TimeFromUnixNanos(ms * kNanosPerMilli);
}

Result<RequestContext> DecodePluginContext(const pluginv2::PluginContext& wire) {
  RequestContext context;
  context.orgId = wire.orgid();
  context.pluginId = wire.pluginid();
  context.pluginVersion = wire.pluginversion();
  context.apiVersion = wire.apiversion();
  // An absent user leaves the optional unset, which callers can tell apart from a user whose
  // fields are all empty. The two settings messages below are treated the same way.
  if (wire.has_user()) {
    const pluginv2::User& user = wire.user();
    context.user = HostUser{user.login(), user.name(), user.email(), user.role()};
  }
  if (wire.has_datasourceinstancesettings()) {
    Result<InstanceSettings> settings = DecodeDataSourceSettings(wire.datasourceinstancesettings(), wire.pluginid());
    if (!settings.ok()) return settings.error();
    context.dataSourceInstanceSettings = std::move(*settings);
  }
  if (wire.has_appinstancesettings()) {
    Result<AppInstanceSettings> settings = DecodeAppSettings(wire.appinstancesettings());
    if (!settings.ok()) return settings.error();
    context.appInstanceSettings = std::move(*settings);
  }
  context.grafanaConfig = CopyMap(wire.grafanaconfig());
  // A malformed user agent is dropped without failing the request.
  if (IsWellFormedUserAgent(wire.useragent())) context.userAgent = wire.useragent();
  return context;
}

Result<HostQueryRequest> DecodeQueryDataRequest(const pluginv2::QueryDataRequest& wire) {
  if (!wire.has_plugincontext()) {
    return MalformedRequest("malformed request: QueryDataRequest has no pluginContext");
  }
  HostQueryRequest request;
  Result<RequestContext> context = DecodePluginContext(wire.plugincontext());
  if (!context.ok()) return context.error();
  request.pluginContext = std::move(*context);
  request.headers = CopyMap(wire.headers());
  request.queries.reserve(wire.queries_size());
  // Queries keep their wire order, and repeated or empty reference IDs are not merged or refused.
  // One bad query discards those already decoded.
  for (const pluginv2::DataQuery& q : wire.queries()) {
    Result<HostQuery> query = DecodeDataQuery(q);
    if (!query.ok()) return query.error();
    request.queries.push_back(std::move(*query));
  }
  return request;
}

Result<HealthRequest> DecodeCheckHealthRequest(const pluginv2::CheckHealthRequest& wire) {
  if (!wire.has_plugincontext()) {
    return MalformedRequest("malformed request: CheckHealthRequest has no pluginContext");
  }
  HealthRequest request;
  Result<RequestContext> context = DecodePluginContext(wire.plugincontext());
  if (!context.ok()) return context.error();
  request.pluginContext = std::move(*context);
  request.headers = CopyMap(wire.headers());
  return request;
}

// Stops at the first object that fails, with its zero-based index in the message. A request with
// no objects passes.
Error CheckConversionObjects(const pluginv2::ConversionRequest& wire) {
  for (int i = 0; i < wire.objects_size(); ++i) {
    const pluginv2::RawObject& object = wire.objects(i);
    // The comparison is exact, so "application/json; charset=utf-8" is refused.
    if (object.content_type() != "application/json") {
      return Error::New(StrCat("object ", i, ": unsupported content type ", GoQuote(object.content_type())));
    }
    Result<JsonValue> body = ParseJson(object.raw());
    if (!body.ok()) return Error::Wrapf(StrCat("object ", i, ": not a query request"), body.error());
    if (body->kind() != JsonKind::kObject) {
      return Error::New(
          StrCat("object ", i, ": not a query request: found ", JsonKindName(body->kind()), ", want object"));
    }
  }
  return Error();
}

// Walks from the outermost error inward and stops at the first level that decides.
int HttpStatusFromError(const Error& error) {
  for (const Error* e = &error; e != nullptr && !e->ok(); e = e->cause()) {
    if (e->HasOwn(ErrorKind::kTimeout)) return 504;
    if (e->HasOwn(ErrorKind::kPermissionDenied)) return 401;
    // Unlike HasOwn, which looks at this level alone, Is also searches the wrapped causes. A
    // refused connection anywhere below therefore wins over a time-out marked on a deeper level,
    // while a time-out on the current level has already returned 504.
    if (e->Is(ErrorKind::kConnectionRefused)) return 502;
  }
  return 500;
}

Error EncodeQueryDataResponse(HostQueryResponse& response, pluginv2::QueryDataResponse* out) {
  auto* responses = out->mutable_responses();
  for (auto& [ref_id, result] : response) {
    // Indexing creates the entry, so a result with neither frames nor an error is still sent.
    pluginv2::DataResponse& wire = (*responses)[ref_id];
    if (!result.frames.empty()) {
      Result<std::vector<std::string>> frames = EncodeResultFrames(ref_id, result.frames);
      if (!frames.ok()) {
        // This has to run before EncodeResultFields, which then writes the encoder's error and the
        // 500 into the entry. No frame has been added to the wire at this point, so the entry goes
        // out without any.
        FailResultFrames(result, frames.error());
      } else {
        for (std::string& frame : *frames) wire.add_frames(std::move(frame));
      }
    }
    EncodeResultFields(result, &wire);
  }
  return Error();
}

// Overwrites whatever error and status the result had, but keeps its errorSource.
void FailResultFrames(QueryResult& result, const Error& encoding) {
  // A frame that cannot be encoded fails its own query only; the other
  // queries of the call are sent as usual.
  result.frames.clear();
  result.error = encoding;
  result.status = 500;
}

void EncodeResultFields(const QueryResult& result, pluginv2::DataResponse* out) {
  if (result.error) out->set_error(result.error.message());
  // A status from 100 to 599 is sent as it is, even beside an error. Outside that range an error
  // decides: 600 with a refused permission becomes 401. Without an error, 0 becomes 200, and
  // something like 42 leaves the field unset.
  if (result.status >= 100 && result.status <= 599) {
    out->set_status(result.status);
  } else if (result.error) {
    out->set_status(HttpStatusFromError(result.error));
  } else if (result.status == 0) {
    out->set_status(200);
  }
  out->set_errorsource(result.errorSource);
}

Error EncodeHealthResult(const HealthResult& result, pluginv2::CheckHealthResponse* out) {
  switch (result.status) {
    case HealthStatus::kUnknown: out->set_status(pluginv2::CheckHealthResponse::UNKNOWN); break;
    case HealthStatus::kOk: out->set_status(pluginv2::CheckHealthResponse::OK); break;
    case HealthStatus::kError: out->set_status(pluginv2::CheckHealthResponse::ERROR); break;
    // Returning here leaves the output message untouched, since the message and details are set
    // after the switch.
    default: return Error::New(StrCat("unknown health status ", static_cast<int>(result.status)));
  }
  out->set_message(result.message);
  out->set_jsondetails(result.jsonDetails);
  return Error();
}

grpc::Status StatusFromError(const Error& error) {
  if (std::optional<int> code = error.GrpcCode()) {
    // OK is excluded because a failed call must not be reported as a success. Codes outside the
    // gRPC range, such as 99, become UNKNOWN but keep their message.
    bool known = *code > grpc::StatusCode::OK && *code <= grpc::StatusCode::UNAUTHENTICATED;
    return grpc::Status(known ? static_cast<grpc::StatusCode>(*code) : grpc::StatusCode::UNKNOWN, error.message());
  }
  // Reached when the error carries no gRPC code, so an explicit code takes precedence over a
  // deadline or cancellation.
  if (error.IsDeadlineExceeded()) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, error.message());
  if (error.IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, error.message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, error.message());
}

}  // namespace quarnix
