/*
 * Turns plain records into protobuf requests, makes one blocking gRPC call and turns the reply
 * back into plain records. CheckHealth and QueryData share the same path: FillContext describes
 * the data source, CallUnary sends the request under a deadline, and a status other than OK comes
 * back as a CallFailure that ends the work early. QueryData then matches the reply to the queries
 * by refId and passes the entries to OutcomeOf, which decodes their frames. No state outlives a
 * call, since stub, request and response are locals.
 */
#include "tools/host_driver/host_calls.h"

#include <map>
#include <set>

#include "backend.grpc.pb.h"
#include "frames/reader/arrow_reader.h"

namespace quarnix::driver {

namespace {

// Indexed by the numeric gRPC status code, so the order is fixed and the bounds check in FailureOf
// must follow the table's size (codes 0 to 16).
constexpr const char* kCodeNames[] = {
    "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED",
};

CallFailure FailureOf(const grpc::Status& status) {
  CallFailure failure;
  failure.code = status.error_code();
  // A code outside the table still gets a readable name: 5 gives "NOT_FOUND", 17 gives "CODE_17".
  failure.code_name =
      failure.code >= 0 && failure.code <= 16 ? kCodeNames[failure.code] : "CODE_" + std::to_string(failure.code);
  failure.message = status.error_message();
  return failure;
}

void FillContext(const DataSourceConfig& config, pluginv2::PluginContext& context) {
  context.set_orgid(1);
  context.set_pluginid(config.pluginId);
  context.set_pluginversion(config.pluginVersion);
  context.set_useragent("quarnix-host/" + config.pluginVersion);
  // Without an address the user message stays unset, rather than being sent with empty fields.
  if (!config.user_email.empty()) {
    pluginv2::User* user = context.mutable_user();
    // Without an '@', find returns npos and the whole text becomes the login.
    user->set_login(config.user_email.substr(0, config.user_email.find('@')));
    user->set_name(user->login());
    user->set_email(config.user_email);
    user->set_role("Viewer");
  }
  pluginv2::DataSourceInstanceSettings* ds = context.mutable_datasourceinstancesettings();
  ds->set_id(config.id);
  ds->set_uid(config.uid);
  ds->set_name(config.name);
  ds->set_jsondata(config.jsonData);
  (*ds->mutable_decryptedsecurejsondata())["token"] = config.token;
  ds->set_lastupdatedms(config.updated_ms);
}

// Makes one unary call with a deadline; the failure, if it ended with one.
template <typename Request, typename Response, typename Method>
std::optional<CallFailure> CallUnary(Method method, const Request& request, Response& response,
                                     std::chrono::milliseconds timeout) {
  // A ClientContext serves a single call, so a new one is made here every time.
  grpc::ClientContext context;
  // gRPC takes the deadline as a point in time, not a duration, hence the addition to the current
  // time.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::Status status = method(&context, request, &response);
  if (status.ok()) return std::nullopt;
  return FailureOf(status);
}

QueryOutcome OutcomeOf(const std::string& ref_id, const pluginv2::DataResponse& response) {
  QueryOutcome outcome;
  outcome.refId = ref_id;
  outcome.status = response.status();
  outcome.error = response.error();
  // A frame that fails to decode does not stop the loop. If the second of three fails, frames
  // holds the first and third and frame_errors holds "frame 1: ...", so the number is the position
  // in the response, not in frames.
  for (size_t i = 0; i < static_cast<size_t>(response.frames_size()); ++i) {
    Result<Frame> frame = DecodeFrame(response.frames(static_cast<int>(i)));
    if (frame.ok()) {
      outcome.frames.push_back(std::move(frame).value());
    } else {
      outcome.frame_errors.push_back("frame " + std::to_string(i) + ": " + frame.error().message());
    }
  }
  return outcome;
}

}  // namespace

std::string RefIdForIndex(size_t index) {
  std::string id;
  // Counts in base 26 without a zero digit, last letter first, which is why n starts at index + 1
  // and 1 is taken off before each division. Index 25 has n = 26 and gives "Z"; index 26 has n =
  // 27, gives "A", leaves n = 1, gives another "A" and ends as "AA".
  for (size_t n = index + 1; n > 0; n = (n - 1) / 26) id.insert(id.begin(), static_cast<char>('A' + (n - 1) % 26));
  return id;
}

HealthOutcome CheckHealth(const std::shared_ptr<grpc::Channel>& channel, const DataSourceConfig& config,
                          std::chrono::milliseconds timeout) {
  pluginv2::Diagnostics::Stub stub(channel);
  pluginv2::CheckHealthRequest request;
  FillContext(config, *request.mutable_plugincontext());
  pluginv2::CheckHealthResponse response;
  HealthOutcome outcome;
  // Wraps the stub's member function so that CallUnary can stay one template for both calls.
  // Capturing by reference is fine because the call finishes before the stub goes out of scope.
  auto method = [&stub](auto* context, const auto& req, auto* resp) { return stub.CheckHealth(context, req, resp); };
  outcome.failure = CallUnary(method, request, response, timeout);
  if (outcome.failure) return outcome;
  outcome.status = pluginv2::CheckHealthResponse::HealthStatus_Name(response.status());
  // The generated name function returns an empty string for a number the enum does not define, so
  // the number itself is shown.
  if (outcome.status.empty()) outcome.status = std::to_string(static_cast<int>(response.status()));
  outcome.message = response.message();
  outcome.jsonDetails = response.jsondetails();
  return outcome;
}

QueryCallOutcome QueryData(const std::shared_ptr<grpc::Channel>& channel, const DataSourceConfig& config,
                           const std::vector<QuerySpec>& queries, std::chrono::milliseconds timeout) {
  pluginv2::Data::Stub stub(channel);
  pluginv2::QueryDataRequest request;
  FillContext(config, *request.mutable_plugincontext());
  for (const QuerySpec& spec : queries) {
    pluginv2::DataQuery* query = request.add_queries();
    query->set_refid(spec.refId);
    // The same point limit and interval go out with every query, whatever its time range.
    query->set_maxdatapoints(1000);
    query->set_intervalms(1000);
    query->mutable_timerange()->set_fromepochms(spec.from_ms);
    query->mutable_timerange()->set_toepochms(spec.to_ms);
    query->set_json(spec.json);
  }
  pluginv2::QueryDataResponse response;
  QueryCallOutcome outcome;
  auto method = [&stub](auto* context, const auto& req, auto* resp) { return stub.QueryData(context, req, resp); };
  outcome.failure = CallUnary(method, request, response, timeout);
  if (outcome.failure) return outcome;
  // Two queries with the same refId are both sent, but the response is a map with one entry per
  // refId. Reporting a refId only at its first place gives A, B for the queries A, B, A.
  std::set<std::string> seen;
  for (const QuerySpec& spec : queries) {
    if (!seen.insert(spec.refId).second) continue;
    auto it = response.responses().find(spec.refId);
    if (it == response.responses().end()) {
      QueryOutcome missing;
      missing.refId = spec.refId;
      // Status and error keep their defaults here (0 and empty), so this flag alone tells a
      // missing answer from a good one.
      missing.answered = false;
      outcome.results.push_back(std::move(missing));
    } else {
      outcome.results.push_back(OutcomeOf(spec.refId, it->second));
    }
  }
  // Entries the request did not ask for, in a stable order.
  std::map<std::string, const pluginv2::DataResponse*> extra;
  // Protobuf maps have no defined iteration order; going through a std::map sorts these entries by
  // refId. The pointers stay valid because response is not changed before they are used.
  for (const auto& [ref_id, data] : response.responses()) {
    if (!seen.count(ref_id)) extra[ref_id] = &data;
  }
  for (const auto& [ref_id, data] : extra) outcome.results.push_back(OutcomeOf(ref_id, *data));
  return outcome;
}

}  // namespace quarnix::driver
