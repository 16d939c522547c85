// What the runtime reports about host requests: the contextual pairs, the
// completion and partial-error records, and the metric families answered by
// CollectMetrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>
#include <tuple>

#include "diagnostics/testing/log_capture.h"
#include "host/host_test_util.h"
#include "host/request_tracker.h"
#include "host/rpc_metrics.h"

namespace quarnix {
namespace {

using testing::FakeFactory;
using testing::FakeInstance;
using testing::PluginContextFor;
using testing::TestServer;

pluginv2::QueryDataRequest QueryRequest(int64_t id, std::initializer_list<const char*> ref_ids) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = PluginContextFor(id);
  for (const char* ref : ref_ids) {
    auto* q = req.add_queries();
    q->set_refid(ref);
    // Calling the mutable accessor is enough to make the time range present in the message, with
    // its fields at their defaults.
    q->mutable_timerange();
  }
  return req;
}

// Instances whose queries fail for the reference IDs in `failures`.
void FailQueries(FakeFactory& factory, std::map<std::string, std::pair<int, Error>> failures) {
  // Both lambdas copy `failures`, since they run during later calls, when this function's
  // parameter is gone. The caller must install this before its first query, because an instance
  // made earlier keeps the hook it was given.
  factory.make = [failures](const InstanceSettings&) -> Result<std::shared_ptr<FakeInstance>> {
    auto instance = FakeFactory::Default();
    instance->query = [failures](const Context&, const HostQueryRequest& req) -> Result<HostQueryResponse> {
      HostQueryResponse resp;
      for (const HostQuery& q : req.queries) {
        auto failure = failures.find(q.refId);
        if (failure == failures.end()) {
          // Indexing alone inserts a default result, with status 0, an ok error and no frames, so
          // the query counts as answered and successful.
          resp[q.refId];
        } else {
          resp[q.refId].status = failure->second.first;
          resp[q.refId].error = failure->second.second;
        }
      }
      return resp;
    };
    return instance;
  };
}

// Finds completion records by their message text. Callers check the size before they index, as the
// list is empty when no request has completed.
std::vector<LogRecord> Completions(const LogCapture& capture) { return capture.FindAll("Plugin Request Completed"); }

TEST(Reporting, ASuccessfulQueryWritesOneDebugCompletionWithTheContextualPairs) {
  FakeFactory factory;
  TestServer server(factory.Factory());
  LogCapture capture;
  pluginv2::QueryDataRequest req = QueryRequest(7, {"A", "B"});
  req.mutable_plugincontext()->mutable_user()->set_login("ann");
  req.mutable_plugincontext()->mutable_user()->set_name("Ann Example");
  grpc::ClientContext ctx;
  // Only the first value is a single key and value around one ":::". The others lack the
  // separator, the key or the value, or have a separator too many, and the exact key list below
  // shows that none of them adds a pair.
  for (const char* value : {"team:::blue", "bad", ":::x", "a:::b:::c", "y:::"}) {
    ctx.AddMetadata("loggerparamsctxmetadata", value);
  }
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(server.data->QueryData(&ctx, req, &resp).ok());

  std::vector<LogRecord> records = Completions(capture);
  ASSERT_EQ(records.size(), 1u) << capture.Text();
  // The size assertion above must come first, as it ends the test before this index could go out
  // of range.
  const LogRecord& r = records[0];
  EXPECT_EQ(r.level(), "debug");
  // The whole key list is compared, so an extra pair fails the test as surely as a missing one. An
  // "error" key, for instance, must not appear on a success.
  EXPECT_EQ(r.Keys(), (std::vector<std::string>{"@level", "@message", "@timestamp", "dsName", "dsUID", "duration",
                                                "endpoint", "pluginID", "status", "statusSource", "team", "uname"}));
  EXPECT_EQ(r.String("status"), "ok");
  // A success is attributed to the plugin too; the source is not left empty when nothing failed.
  EXPECT_EQ(r.String("statusSource"), "plugin");
  EXPECT_EQ(r.String("endpoint"), "queryData");
  EXPECT_EQ(r.String("pluginID"), "quarnix-datasource");
  EXPECT_EQ(r.String("dsName"), "ds-7");
  EXPECT_EQ(r.String("dsUID"), "uid-7");
  // The login is "ann", so this shows that the pair takes the user's display name and not the
  // login.
  EXPECT_EQ(r.String("uname"), "Ann Example");
  EXPECT_EQ(r.String("team"), "blue");
  // The duration is text with a unit, so only its shape can be checked. A missing value becomes
  // "", which the pattern refuses because it needs at least one digit or point.
  EXPECT_THAT(r.String("duration").value_or(""), ::testing::MatchesRegex("[0-9.]+(ns|µs|ms|s)"));
  EXPECT_TRUE(capture.FindAll("Partial data response error").empty());
}

// Runs queries A and B with chosen failures and checks two levels of reporting: one partial record
// for each failed query, and one completion record that sums up the request. The last case mixes a
// downstream and a plugin failure, and there the plugin is named as the source.
TEST(Reporting, FailedQueriesWritePartialRecordsAndDecideTheOutcome) {
  struct Case {
    const char* name;
    std::map<std::string, std::pair<int, Error>> failures;
    const char* status;
    const char* source;
  };
  Error cancelled = Error::New("context canceled").Mark(ErrorKind::kCancelled);
  // The time-out mark sits on the inner error, so the classification has to look through the
  // wrapping to find it.
  Error timeout = Error::Wrapf("Post \"https://q/query\"", Error::New("i/o timeout").Mark(ErrorKind::kTimeout));
  const Case cases[] = {
      {"one plugin failure", {{"B", {400, Error::New("json unmarshal error: bad")}}}, "error", "plugin"},
      {"a downstream time-out", {{"A", {500, timeout}}}, "error", "downstream"},
      {"a cancellation", {{"A", {500, cancelled}}}, "cancelled", "downstream"},
      {"a downstream and a plugin failure",
       {{"A", {500, timeout}}, {"B", {400, Error::New("bad")}}},
       "error",
       "plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory factory;
    FailQueries(factory, c.failures);
    TestServer server(factory.Factory());
    LogCapture capture;
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    // The call itself succeeds even when both queries fail: the failures travel inside the
    // response and show only in the records.
    ASSERT_TRUE(server.data->QueryData(&ctx, QueryRequest(7, {"A", "B"}), &resp).ok());

    std::vector<LogRecord> partial = capture.FindAll("Partial data response error");
    // In the single-failure cases this also proves that the query which succeeded wrote no partial
    // record.
    ASSERT_EQ(partial.size(), c.failures.size());
    for (const LogRecord& p : partial) {
      std::string ref = p.String("refID").value_or("?");
      // Asserted before the lookup below, because at() throws for a reference ID that is not in
      // the map.
      ASSERT_TRUE(c.failures.count(ref)) << ref;
      const auto& [status, error] = c.failures.at(ref);
      EXPECT_EQ(p.level(), "error");
      // Raw gives the field's text as it stands in the record, so a status of 400 is compared as
      // "400", a number and not a quoted string.
      EXPECT_EQ(p.Raw("status"), std::to_string(status));
      EXPECT_EQ(p.String("error"), error.message());
      // An error that is not downstream must still carry the field, with an empty value; a missing
      // field would not equal "". The completion record differs here, since it names "plugin".
      EXPECT_EQ(p.String("statusSource"), IsDownstreamError(error) ? "downstream" : "");
      EXPECT_EQ(p.String("endpoint"), "queryData");
    }
    std::vector<LogRecord> records = Completions(capture);
    ASSERT_EQ(records.size(), 1u);
    // A cancellation is not logged as an error: its completion stays at debug level, like a
    // success, though its partial record above is at error level.
    EXPECT_EQ(records[0].level(), std::string(c.status) == "error" ? "error" : "debug");
    EXPECT_EQ(records[0].String("status"), c.status);
    EXPECT_EQ(records[0].String("statusSource"), c.source);
    // The completion leaves out the error text, which the partial records already hold for each
    // query.
    EXPECT_FALSE(records[0].Has("error"));
  }
}

TEST(Reporting, PartialRecordsDeriveAStatusWhenTheResultHasNone) {
  // The columns are reference ID, status set on the result, error and status expected in the
  // record. The statuses 42 and 700 are replaced just as 0 is, and the replacement depends on the
  // error: a connection reset gives 502, a time-out 504, a refused permission 401 and a plain
  // error 500.
  const std::tuple<const char*, int, Error, int> cases[] = {
      {"A", 0, Error::Wrapf("Post \"https://q/query\"", Error::FromErrno(ECONNRESET, "read tcp")), 502},
      {"B", 42, Error::New("odd"), 500},
      {"C", 0, Error::New("slow").Mark(ErrorKind::kTimeout), 504},
      {"D", 700, Error::FromErrno(EACCES, "open"), 401},
  };
  std::map<std::string, std::pair<int, Error>> failures;
  for (const auto& [ref, status, error, recorded] : cases) failures[ref] = {status, error};
  FakeFactory factory;
  FailQueries(factory, failures);
  TestServer server(factory.Factory());
  LogCapture capture;
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  // One request carries all four failures, so each record has to be matched to its case by
  // reference ID and not by position.
  ASSERT_TRUE(server.data->QueryData(&ctx, QueryRequest(7, {"A", "B", "C", "D"}), &resp).ok());
  std::map<std::string, std::string> recorded;
  for (const LogRecord& p : capture.FindAll("Partial data response error")) {
    recorded[p.String("refID").value_or("?")] = std::string(p.Raw("status").value_or(""));
  }
  // Indexing a reference ID that had no record gives an empty string, so a missing record fails
  // here too, and the ID is printed with it.
  for (const auto& [ref, status, error, want] : cases) EXPECT_EQ(recorded[ref], std::to_string(want)) << ref;
}

// Fails the health check with three kinds of error and checks which side the completion record
// blames. A time-out inside a wrapper and an explicit mark both count as downstream; an unmarked
// error counts as the plugin's.
TEST(Reporting, HealthFailuresAreClassifiedByTheirCause) {
  struct Case {
    const char* name;
    Error error;
    const char* source;
  };
  const Case cases[] = {
      {"network time-out",
       Error::Wrapf("Post \"https://q/query\"",
                    Error::New("context deadline exceeded (Client.Timeout exceeded)").Mark(ErrorKind::kTimeout)),
       "downstream"},
      {"explicitly downstream", Error::New("service said no").Mark(ErrorKind::kDownstream), "downstream"},
      {"non-200 answer", Error::New("request failed with status 500"), "plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory factory;
    // Capturing by reference works because `c` and the factory outlive the server, which is
    // declared later in the loop body and so destroyed first.
    factory.make = [&](const InstanceSettings&) -> Result<std::shared_ptr<FakeInstance>> {
      auto instance = FakeFactory::Default();
      // The hook reports in two ways at once: the cause goes out through the pointer, and the
      // returned result holds the general message.
      instance->health = [&](const Context&, const HealthRequest&, Error* error) {
        *error = c.error;
        return HealthResult{HealthStatus::kError, "error executing health check", ""};
      };
      return instance;
    };
    TestServer server(factory.Factory());
    LogCapture capture;
    grpc::ClientContext ctx;
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = PluginContextFor(7);
    pluginv2::CheckHealthResponse resp;
    // The status code is UNKNOWN whatever the cause, so the distinction between the cases shows
    // only in the log record.
    EXPECT_EQ(server.diagnostics->CheckHealth(&ctx, req, &resp).error_code(), grpc::StatusCode::UNKNOWN);
    std::vector<LogRecord> records = Completions(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level(), "error");
    EXPECT_EQ(records[0].String("status"), "error");
    EXPECT_EQ(records[0].String("endpoint"), "checkHealth");
    // Unlike a query's completion, this one carries the error itself, as a health check has no
    // partial records to hold it. The text is the full message, wrapping included.
    EXPECT_EQ(records[0].String("error"), c.error.message());
    EXPECT_EQ(records[0].String("statusSource"), c.source);
  }
}

// Calls RequestLogPairs directly, without a server, so that the request can lack its data source
// settings.
TEST(Reporting, PairsNeedTheirSourcesInTheRequest) {
  std::shared_ptr<Context> call = Context::WithCancel(Context::Background());
  call->endpoint = "callResource";
  RequestContext request;
  request.pluginId = "quarnix-datasource";
  // A user is present on purpose: the missing name pair must then be due to the absent settings
  // and not to an absent user.
  request.user = HostUser{"ann", "Ann", "", ""};
  LogFields pairs = RequestLogPairs(*call, request);
  std::vector<std::string> keys;
  for (const auto& entry : pairs.entries()) keys.push_back(entry.key);
  // The vector comparison fixes the order of the pairs as well as their number.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "pluginID"}));  // no uname without settings
}

// Uses the number of instances the factory has made to see which tenant a call was given: the
// settings stay the same, so a new instance means a tenant not met before.
TEST(Reporting, TheTenantComesFromTheFirstTenantIdMetadataValue) {
  FakeFactory factory;
  TestServer server(factory.Factory());
  auto query = [&](std::vector<std::pair<const char*, const char*>> metadata) {
    // Each call needs its own context, since gRPC does not allow a ClientContext to be reused for
    // another call.
    grpc::ClientContext ctx;
    for (const auto& [key, value] : metadata) ctx.AddMetadata(key, value);
    pluginv2::QueryDataResponse resp;
    EXPECT_TRUE(server.data->QueryData(&ctx, QueryRequest(7, {"A"}), &resp).ok());
  };
  query({{"tenantid", "a"}});
  query({{"tenantid", "b"}});
  query({});
  // Tenant a, tenant b and no tenant each made an instance of their own, though the data source ID
  // was 7 in all three calls.
  EXPECT_EQ(factory.calls, 3);
  query({{"tenantid", "a"}, {"tenantid", "b"}});  // first value: a
  query({{"tenantid", ""}});                      // empty: no tenant
  // Still three: the call with two values reused an earlier instance, and so did the one with the
  // empty value. Had the values been joined, or "" been taken as a tenant, the count would have
  // risen.
  EXPECT_EQ(factory.calls, 3);
}

// Covers the gRPC codes 0 to 16 and then 17, the first number past them, which must give a
// numbered fallback. The spelling matters because the names are used as label values: "Canceled"
// has one l here, unlike the constant CANCELLED.
TEST(Metrics, GrpcCodeNames) {
  const std::pair<int, const char*> cases[] = {{0, "OK"},
                                               {1, "Canceled"},
                                               {2, "Unknown"},
                                               {3, "InvalidArgument"},
                                               {4, "DeadlineExceeded"},
                                               {5, "NotFound"},
                                               {6, "AlreadyExists"},
                                               {7, "PermissionDenied"},
                                               {8, "ResourceExhausted"},
                                               {9, "FailedPrecondition"},
                                               {10, "Aborted"},
                                               {11, "OutOfRange"},
                                               {12, "Unimplemented"},
                                               {13, "Internal"},
                                               {14, "Unavailable"},
                                               {15, "DataLoss"},
                                               {16, "Unauthenticated"},
                                               {17, "Code(17)"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(GrpcCodeName(code), name);
}

// Reads a sample that does not exist as 0, so a counter whose labels have not been seen yet can
// still serve as the starting point of a difference.
double ValueOr0(const Exposition& e, std::string_view name,
                std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  return e.Value(name, labels).value_or(0);
}

TEST(Metrics, CollectMetricsAnswersEveryFamilyAndCountsEveryCall) {
  FakeFactory factory;
  factory.make = [](const InstanceSettings&) -> Result<std::shared_ptr<FakeInstance>> {
    auto instance = FakeFactory::Default();
    instance->health = nullptr;  // CheckHealth answers "unimplemented"
    return instance;
  };
  TestServer server(factory.Factory());
  LogCapture capture;
  // Taken before the calls under test. Later checks use differences from this snapshot, so counts
  // already present do not disturb them.
  Exposition before = server.Metrics();
  ASSERT_FALSE(before.families.empty());
  for (const char* family : {"plugins_datasource_instances_total", "plugins_active_instances",
                             "grpc_server_started_total", "process_cpu_seconds_total"}) {
    EXPECT_NE(before.Find(family), nullptr) << family;
  }
  const ExpositionFamily* instances = before.Find("plugins_datasource_instances_total");
  // Ends the test here if the family is missing, because the lines below read through the pointer.
  ASSERT_NE(instances, nullptr);
  EXPECT_EQ(instances->type, "counter");
  EXPECT_EQ(instances->help, "The total number of data source instances created");
  EXPECT_EQ(before.Find("plugins_active_instances")->help, "The number of active plugin instances");
  // The collection call itself is counted as started, and not yet as handled.
  const std::initializer_list<std::pair<std::string_view, std::string_view>> collect = {
      {"grpc_type", "unary"}, {"grpc_service", "pluginv2.Diagnostics"}, {"grpc_method", "CollectMetrics"}};
  // At least 1 and not exactly 1, as earlier collection calls may be in the count as well.
  EXPECT_GE(ValueOr0(before, "grpc_server_started_total", collect), 1);

  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(server.data->QueryData(&ctx, QueryRequest(7, {"A"}), &resp).ok());
  grpc::ClientContext health_ctx;
  pluginv2::CheckHealthRequest health;
  *health.mutable_plugincontext() = PluginContextFor(7);
  pluginv2::CheckHealthResponse health_resp;
  // An assertion, because the counter checks below rest on this call having failed with exactly
  // this code.
  ASSERT_EQ(server.diagnostics->CheckHealth(&health_ctx, health, &health_resp).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  // Drops the records of the query and the health check, so that a completion found after the next
  // line can only come from the collection call.
  capture.Clear();
  Exposition after = server.Metrics();
  EXPECT_TRUE(Completions(capture).empty());  // CollectMetrics is not a request of its own

  const std::initializer_list<std::pair<std::string_view, std::string_view>> query = {
      {"grpc_type", "unary"}, {"grpc_service", "pluginv2.Data"}, {"grpc_method", "QueryData"}};
  // The labels must be the complete set of the wanted sample, and the difference covers just what
  // happened between the two snapshots.
  auto delta = [&](std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> l) {
    return ValueOr0(after, name, l) - ValueOr0(before, name, l);
  };
  EXPECT_EQ(
      delta("grafana_plugin_request_total", {{"endpoint", "queryData"}, {"status", "ok"}, {"status_source", "plugin"}}),
      1);
  // The unimplemented health check counts as an error of the plugin in the request metric, while
  // the gRPC metrics below record it under its own code.
  EXPECT_EQ(delta("grafana_plugin_request_total",
                  {{"endpoint", "checkHealth"}, {"status", "error"}, {"status_source", "plugin"}}),
            1);
  EXPECT_EQ(delta("grpc_server_started_total", query), 1);
  EXPECT_EQ(delta("grpc_server_msg_received_total", query), 1);
  EXPECT_EQ(delta("grpc_server_msg_sent_total", query), 1);
  EXPECT_EQ(delta("grpc_server_handled_total", {{"grpc_type", "unary"},
                                                {"grpc_service", "pluginv2.Data"},
                                                {"grpc_method", "QueryData"},
                                                {"grpc_code", "OK"}}),
            1);
  EXPECT_EQ(delta("grpc_server_handled_total", {{"grpc_type", "unary"},
                                                {"grpc_service", "pluginv2.Diagnostics"},
                                                {"grpc_method", "CheckHealth"},
                                                {"grpc_code", "Unimplemented"}}),
            1);
  // A failed unary call still counts its one response as sent.
  EXPECT_EQ(delta("grpc_server_msg_sent_total",
                  {{"grpc_type", "unary"}, {"grpc_service", "pluginv2.Diagnostics"}, {"grpc_method", "CheckHealth"}}),
            1);
  EXPECT_EQ(delta("grpc_server_handling_seconds_count", query), 1);
  // One and not two: the health check used the same data source settings as the query and so found
  // the instance the query had made.
  EXPECT_EQ(delta("plugins_datasource_instances_total", {}), 1);
  EXPECT_EQ(delta("plugins_active_instances", {}), 1);

  const ExpositionFamily* handling = after.Find("grpc_server_handling_seconds");
  ASSERT_NE(handling, nullptr);
  EXPECT_EQ(handling->type, "histogram");
  std::vector<std::string> bounds;
  for (const ExpositionSample& s : handling->samples) {
    // A histogram family also holds its sum and count samples, which have no bucket bound and are
    // skipped.
    if (s.name != "grpc_server_handling_seconds_bucket") continue;
    bool is_query = false;
    std::string le;
    // The labels may come in either order, so both the method and the bound are gathered over the
    // whole list before the sample is judged.
    for (const auto& [k, v] : s.labels) {
      if (k == "grpc_method" && v == "QueryData") is_query = true;
      if (k == "le") le = v;
    }
    if (is_query) bounds.push_back(le);
  }
  // The bounds are compared in the order they were written, so they must be ascending, with the
  // catch-all bucket last.
  EXPECT_EQ(bounds, (std::vector<std::string>{"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5",
                                              "10", "+Inf"}));
}

// Checks how a streaming call that sends nothing is counted, and that a call to a service the
// metrics do not know leaves no trace in them.
TEST(Metrics, ServerStreamingCallsAndUnknownMethods) {
  FakeFactory factory;
  TestServer server(factory.Factory());
  Exposition before = server.Metrics();
  grpc::ClientContext ctx;
  pluginv2::RunStreamRequest req;
  *req.mutable_plugincontext() = PluginContextFor(9);
  auto reader = server.stream->RunStream(&ctx, req);
  pluginv2::StreamPacket packet;
  // Reads until the stream ends, as the synchronous API expects before Finish; the packets
  // themselves are of no interest.
  while (reader->Read(&packet)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  grpc::ClientContext admission_ctx;
  pluginv2::AdmissionRequest admission;
  pluginv2::MutationResponse mutation;
  EXPECT_EQ(server.admission->MutateAdmission(&admission_ctx, admission, &mutation).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  Exposition after = server.Metrics();

  const std::initializer_list<std::pair<std::string_view, std::string_view>> run = {
      {"grpc_type", "server_stream"}, {"grpc_service", "pluginv2.Stream"}, {"grpc_method", "RunStream"}};
  EXPECT_EQ(ValueOr0(after, "grpc_server_started_total", run) - ValueOr0(before, "grpc_server_started_total", run), 1);
  EXPECT_EQ(
      ValueOr0(after, "grpc_server_msg_received_total", run) - ValueOr0(before, "grpc_server_msg_received_total", run),
      1);
  // No packet was sent, so nothing is counted, whereas a failed unary call still counts one
  // response.
  EXPECT_EQ(ValueOr0(after, "grpc_server_msg_sent_total", run) - ValueOr0(before, "grpc_server_msg_sent_total", run),
            0);
  // The label values are searched directly, because a difference of 0 could not tell a sample that
  // was never made from one that did not change.
  for (const ExpositionSample& s : after.Find("grpc_server_started_total")->samples) {
    for (const auto& [k, v] : s.labels) EXPECT_NE(v, "pluginv2.AdmissionControl");
  }
}

// Ends one query by cancelling it and another by its deadline, then waits for the server's counter
// of each code to rise by one. The query hook blocks until its context is done, so neither call
// can finish early by itself.
TEST(Metrics, CancelledAndTimedOutCallsAreCountedAsHandled) {
  FakeFactory factory;
  factory.make = [](const InstanceSettings&) -> Result<std::shared_ptr<FakeInstance>> {
    auto instance = FakeFactory::Default();
    instance->query = [](const Context& ctx, const HostQueryRequest&) -> Result<HostQueryResponse> {
      // Shared with the callback, so the promise still exists if the callback runs after the wait
      // below has given up.
      auto ended = std::make_shared<std::promise<void>>();
      ctx.OnDone([ended] { ended->set_value(); });
      // The limit keeps a context that is never ended from blocking the test for good.
      ended->get_future().wait_for(std::chrono::seconds(10));
      return ctx.Err();
    };
    return instance;
  };
  TestServer server(factory.Factory());
  auto handled = [&](const char* code) {
    // Reads the counter through a fresh collection call each time. The code is given by its metric
    // name, so "Canceled" and not the constant's spelling.
    return server.Metrics()
        .Value("grpc_server_handled_total", {{"grpc_type", "unary"},
                                             {"grpc_service", "pluginv2.Data"},
                                             {"grpc_method", "QueryData"},
                                             {"grpc_code", code}})
        .value_or(0);
  };
  // The server counts a call when it has finished it, a moment after the client gave up.
  auto await_handled = [&](const char* code, double want) {
    // A steady clock is used for the limit, so a change of the system time cannot shorten or
    // lengthen the wait.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    double now = handled(code);
    // Comparing doubles for equality works here, as the counts are small whole numbers. If the
    // limit passes, the last value read is returned and the caller's EXPECT_EQ shows it.
    while (now != want && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = handled(code);
    }
    return now;
  };
  // Both starting values are read before either call, so the later expectations are differences
  // and do not depend on counts already made.
  double cancelled = handled("Canceled");
  double timed_out = handled("DeadlineExceeded");

  grpc::ClientContext cancel_ctx;
  std::thread canceller([&] {
    // The delay gives the call time to reach the query hook, so that a running call is cancelled
    // and not one that has yet to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel_ctx.TryCancel();
  });
  pluginv2::QueryDataResponse resp;
  EXPECT_EQ(server.data->QueryData(&cancel_ctx, QueryRequest(7, {"A"}), &resp).error_code(),
            grpc::StatusCode::CANCELLED);
  // Joined before anything else can end the test: destroying a thread that is still joinable
  // terminates the process, and the thread uses `cancel_ctx` by reference.
  canceller.join();
  EXPECT_EQ(await_handled("Canceled", cancelled + 1), cancelled + 1);

  grpc::ClientContext deadline_ctx;
  // gRPC takes a point in time and not a duration, so the 100 ms count from this line and not from
  // the start of the call.
  deadline_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  EXPECT_EQ(server.data->QueryData(&deadline_ctx, QueryRequest(7, {"A"}), &resp).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  // The client sees its deadline pass on its own clock, perhaps before the server has finished the
  // call, so the counter is polled here too.
  EXPECT_EQ(await_handled("DeadlineExceeded", timed_out + 1), timed_out + 1);
}

}  // namespace
}  // namespace quarnix
