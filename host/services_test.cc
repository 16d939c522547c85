/*
 * Drives the data source services over real gRPC calls and checks what a client and the plugin's
 * logic each see. A test sets up a fake factory, starts a server on it, sends a request through a
 * generated or generic stub and compares the status, the response and often the number of factory
 * calls. That count tells whether a call was refused before an instance was asked for. State that
 * handlers or the factory capture by reference is declared ahead of the server, so it is destroyed
 * after it. Handlers pass results back through such variables or through promises.
 */
#include "host/services.h"

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/testing/thread_start_fault.h"
#include "diagnostics/testing/log_capture.h"
#include "host/host_test_util.h"
#include "host/serving/serve.h"

namespace quarnix {
namespace {

using testing::FakeFactory;
using testing::FakeInstance;
using ::testing::HasSubstr;
using testing::PluginContextFor;
using testing::TestServer;

// Upper bound for waits on events that should come promptly. It is spent in full only when the
// event fails to come, so a lost callback becomes a failed check and not a hang.
constexpr auto kWait = std::chrono::seconds(10);

// Builds a request that decoding accepts, so a test can spoil or extend one part and know what
// caused the outcome. Requests with the same id address the same data source and share its
// instance; the default of 7 is what later calls in a test rely on.
pluginv2::QueryDataRequest QueryRequest(int64_t id = 7) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = PluginContextFor(id);
  auto* q = req.add_queries();
  q->set_refid("A");
  // The time range is required: a query without one is refused as malformed. This one spans 1000
  // ms, from second 1 to second 2 of the epoch.
  q->mutable_timerange()->set_fromepochms(1000);
  q->mutable_timerange()->set_toepochms(2000);
  q->set_json(R"({"queryText":"x"})");
  return req;
}

// The context is required here too: a bare CheckHealthRequest is refused before any instance is
// asked for.
pluginv2::CheckHealthRequest HealthRequestFor(int64_t id = 7) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = PluginContextFor(id);
  return req;
}

// Blocks until the call ends. A ClientContext serves one call only, so a fresh one is used unless
// the caller passes its own, which it needs for cancelling or for setting a deadline.
grpc::Status Query(TestServer& server, const pluginv2::QueryDataRequest& req, pluginv2::QueryDataResponse* resp,
                   grpc::ClientContext* ctx = nullptr) {
  grpc::ClientContext local;
  return server.data->QueryData(ctx != nullptr ? ctx : &local, req, resp);
}

grpc::Status Health(TestServer& server, const pluginv2::CheckHealthRequest& req, pluginv2::CheckHealthResponse* resp) {
  grpc::ClientContext ctx;
  return server.diagnostics->CheckHealth(&ctx, req, resp);
}

// Makes `factory` create instances answering every query call with `fn`.
void ServeQueries(FakeFactory& factory, FakeInstance::QueryFn fn) {
  // The function is captured by value because instances are created later, when a call first needs
  // one and this helper has returned. What the function itself captures by reference must outlive
  // the server.
  factory.make = [fn](const InstanceSettings&) -> Result<std::shared_ptr<FakeInstance>> {
    auto instance = FakeFactory::Default();
    instance->query = fn;
    return instance;
  };
}

TEST(DataService, DecodesTheRequestAndEncodesOneFrameWithStatus200) {
  // Written by the handler during the call and read here only after the call has returned, so it
  // needs no lock.
  HostQueryRequest seen;
  FakeFactory factory;
  ServeQueries(factory, [&](const Context& ctx, const HostQueryRequest& req) -> Result<HostQueryResponse> {
    seen = req;
    // EXPECT and not ASSERT: a fatal assertion returns from a void function, and this lambda
    // returns a value.
    EXPECT_EQ(ctx.endpoint, "queryData");
    HostQueryResponse resp;
    auto frame = std::make_unique<Frame>("metrics");
    frame->AddField(std::make_unique<Field>("v", FieldKind::kFloat64));
    (void)frame->fields()[0]->AppendFloat64(1.5);
    // The handler sets frames and nothing else, so the status 200 expected below is filled in by
    // the encoding side.
    resp["A"].frames.push_back(std::move(frame));
    return resp;
  });
  TestServer server(factory.Factory());
  pluginv2::QueryDataRequest req = QueryRequest();
  req.mutable_plugincontext()->mutable_user()->set_name("Ann");
  (*req.mutable_headers())["Authorization"] = "Bearer secret";
  auto* q = req.mutable_queries(0);
  // One day and one millisecond before the epoch. A negative time that is no whole second would
  // expose a conversion that drops the sign or rounds the milliseconds away.
  q->mutable_timerange()->set_fromepochms(-86400001);
  // The last whole millisecond that fits a signed 64-bit count of nanoseconds: the maximum is
  // 9223372036854775807 ns, or 9223372036854.775807 ms. One millisecond more is refused, as the
  // malformed request test shows.
  q->mutable_timerange()->set_toepochms(9223372036854);
  q->set_intervalms(250);
  q->set_maxdatapoints(500);
  q->set_querytype("logs");

  pluginv2::QueryDataResponse resp;
  grpc::Status status = Query(server, req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();

  // Fatal, because at("A") below would throw on a missing entry.
  ASSERT_EQ(resp.responses().size(), 1u);
  const pluginv2::DataResponse& a = resp.responses().at("A");
  EXPECT_EQ(a.frames_size(), 1);
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(a.errorsource(), "");
  EXPECT_EQ(a.jsonmeta(), "");

  ASSERT_TRUE(seen.pluginContext.dataSourceInstanceSettings.has_value());
  EXPECT_EQ(seen.pluginContext.dataSourceInstanceSettings->type, "quarnix-datasource");
  EXPECT_EQ(seen.pluginContext.user->name, "Ann");
  EXPECT_EQ(seen.headers.at("Authorization"), "Bearer secret");
  // Fatal, because the checks below index the first query.
  ASSERT_EQ(seen.queries.size(), 1u);
  EXPECT_EQ(UnixMillis(seen.queries[0].timeRange.from), -86400001);
  EXPECT_EQ(UnixMillis(seen.queries[0].timeRange.to), 9223372036854);
  EXPECT_EQ(seen.queries[0].interval, std::chrono::milliseconds(250));
  EXPECT_EQ(seen.queries[0].maxDataPoints, 500);
  EXPECT_EQ(seen.queries[0].queryType, "logs");
  EXPECT_EQ(seen.queries[0].json, R"({"queryText":"x"})");
}

// Spoils a good request in one way per case and expects status 2 with a message naming the fault.
// Only a part of the message is compared for QueryData; the CheckHealth check at the end pins the
// whole text, prefix included.
TEST(DataService, MalformedRequestsEndWithStatus2BeforeAnyLogic) {
  FakeFactory factory;
  TestServer server(factory.Factory());
  struct Case {
    const char* name;
    // Applied to a new QueryRequest() for each case, so faults do not add up.
    std::function<void(pluginv2::QueryDataRequest&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"no plugin context", [](auto& r) { r.clear_plugincontext(); }, "has no pluginContext"},
      {"query without time range", [](auto& r) { r.mutable_queries(0)->clear_timerange(); }, "has no timeRange"},
      {"time beyond the nanosecond range",
       [](auto& r) { r.mutable_queries(0)->mutable_timerange()->set_toepochms(9223372036855); },
       "toEpochMS 9223372036855 is outside the representable time range"},
      {"update time beyond the range",
       [](auto& r) {
         // The lower limit is -9223372036854775808 ns, about -9223372036854.78 ms, so this value
         // is the first whole millisecond below it. It mirrors 9223372036855, the first one above
         // the upper limit.
         r.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_lastupdatedms(-9223372036855);
       },
       "lastUpdatedMS -9223372036855 is outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pluginv2::QueryDataRequest req = QueryRequest();
    c.change(req);
    pluginv2::QueryDataResponse resp;
    grpc::Status status = Query(server, req, &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(status.error_message(), HasSubstr(c.message));
  }
  // Checked once after all the cases: not one of them got as far as creating an instance.
  EXPECT_EQ(factory.calls, 0);

  // A request that cannot be decoded fails the call itself, even for CheckHealth, which reports a
  // missing instance inside an OK response instead.
  pluginv2::CheckHealthRequest health;
  pluginv2::CheckHealthResponse health_resp;
  grpc::Status status = Health(server, health, &health_resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "malformed request: CheckHealthRequest has no pluginContext");
}

TEST(DataService, HandlerErrorsEndTheCallWithTheirGrpcStatus) {
  struct Case {
    const char* name;
    Error error;
    grpc::StatusCode code;
    const char* message;
  };
  // A status or mark set on an inner error must survive wrapping: code 7 with "inner", wrapped by
  // "outer", ends the call with PERMISSION_DENIED and "outer: inner". An error with neither, such
  // as the errno one, becomes UNKNOWN with its full text.
  const Case cases[] = {
      {"own status, wrapped", Error::Wrapf("outer", Error::WithGrpcStatus(7, "inner")),
       grpc::StatusCode::PERMISSION_DENIED, "outer: inner"},
      {"deadline", Error::Wrapf("query", Error::New("context deadline exceeded").Mark(ErrorKind::kDeadlineExceeded)),
       grpc::StatusCode::DEADLINE_EXCEEDED, "query: context deadline exceeded"},
      {"cancelled", Error::New("context canceled").Mark(ErrorKind::kCancelled), grpc::StatusCode::CANCELLED,
       "context canceled"},
      {"other", Error::FromErrno(ECONNREFUSED, "dial"), grpc::StatusCode::UNKNOWN, "dial: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new factory and server per case, so no instance made for an earlier error is reused.
    FakeFactory factory;
    ServeQueries(factory,
                 [&](const Context&, const HostQueryRequest&) -> Result<HostQueryResponse> { return c.error; });
    TestServer server(factory.Factory());
    pluginv2::QueryDataResponse resp;
    grpc::Status status = Query(server, QueryRequest(), &resp);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

// A frame the encoder refuses fails its own query; the call and the other
// queries go on.
TEST(DataService, AFrameThatCannotBeEncodedFailsOnlyItsOwnQuery) {
  FakeFactory factory;
  ServeQueries(factory, [](const Context&, const HostQueryRequest&) -> Result<HostQueryResponse> {
    HostQueryResponse resp;
    resp["A"].frames.push_back(std::make_unique<Frame>("ok"));
    // A null frame is one the encoder refuses. The request asked only for "A": the response is
    // keyed by what the handler returns, so "B" still gets its own entry.
    resp["B"].frames.push_back(nullptr);
    return resp;
  });
  TestServer server(factory.Factory());
  pluginv2::QueryDataResponse resp;
  grpc::Status status = Query(server, QueryRequest(), &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(resp.responses().size(), 2u);
  EXPECT_EQ(resp.responses().at("A").frames_size(), 1);
  EXPECT_EQ(resp.responses().at("A").status(), 200);
  EXPECT_EQ(resp.responses().at("B").frames_size(), 0);
  EXPECT_EQ(resp.responses().at("B").status(), 500);
  EXPECT_EQ(resp.responses().at("B").error(), "frame can not be nil");
}

// The same failure travels differently by operation. QueryData ends the call with status 2, while
// CheckHealth succeeds as a call and carries ERROR and the message in its response.
TEST(Dispatch, MissingSettingsAndFactoryFailuresPerOperation) {
  FakeFactory factory;
  // The factory reads this flag through the pointer, so changing it later takes effect on the
  // running server.
  bool fail = true;
  factory.FailWhile(&fail, "error loading plugin settings: boom");
  TestServer server(factory.Factory());

  pluginv2::QueryDataRequest no_settings = QueryRequest();
  no_settings.mutable_plugincontext()->clear_datasourceinstancesettings();
  pluginv2::QueryDataResponse resp;
  grpc::Status status = Query(server, no_settings, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "data source instance settings cannot be nil");

  pluginv2::CheckHealthRequest health = HealthRequestFor();
  health.mutable_plugincontext()->clear_datasourceinstancesettings();
  pluginv2::CheckHealthResponse health_resp;
  ASSERT_TRUE(Health(server, health, &health_resp).ok());
  EXPECT_EQ(health_resp.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(health_resp.message(), "data source instance settings cannot be nil");
  EXPECT_EQ(health_resp.jsondetails(), "");
  // Missing settings are found before the factory is asked, so neither call above counts.
  EXPECT_EQ(factory.calls, 0);

  status = Query(server, QueryRequest(), &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "error loading plugin settings: boom");
  EXPECT_EQ(resp.responses().size(), 0u);
  // Still holds the ERROR answer from the earlier check; clearing it means the values below can
  // only come from this call.
  health_resp.Clear();
  ASSERT_TRUE(Health(server, HealthRequestFor(), &health_resp).ok());
  EXPECT_EQ(health_resp.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(health_resp.message(), "error loading plugin settings: boom");
  // One call for the query and one for the health check, both for data source 7: a failed creation
  // is not remembered, and the next request tries again.
  EXPECT_EQ(factory.calls, 2);

  fail = false;
  ASSERT_TRUE(Query(server, QueryRequest(), &resp).ok());
  // Two failures and one success. The recovery needs no restart, only a factory that works again.
  EXPECT_EQ(factory.calls, 3);
}

TEST(DiagnosticsService, HealthOutcomes) {
  struct Case {
    const char* name;
    FakeInstance::HealthFn health;  // null: the instance has no health check
    grpc::StatusCode code;
    const char* message;
    // When the call fails no response arrives, so the client's message keeps its default, UNKNOWN.
    // That is why the failing cases expect it.
    pluginv2::CheckHealthResponse::HealthStatus status;
  };
  const Case cases[] = {
      {"ok",
       [](const Context&, const HealthRequest&, Error*) {
         return HealthResult{HealthStatus::kOk, "", ""};
       },
       grpc::StatusCode::OK, "", pluginv2::CheckHealthResponse::OK},
      {"the error wins over the result",
       [](const Context&, const HealthRequest&, Error* error) {
         *error = Error::New("Post \"https://quarn.example/query\": dial tcp: connection refused");
         // Returned along with an error on purpose: the call must end with the error's text, and
         // this result's message must not reach the client.
         return HealthResult{HealthStatus::kError, "error executing health check", ""};
       },
       grpc::StatusCode::UNKNOWN, "Post \"https://quarn.example/query\": dial tcp: connection refused",
       pluginv2::CheckHealthResponse::UNKNOWN},
      {"no capability", nullptr, grpc::StatusCode::UNIMPLEMENTED, "unimplemented",
       pluginv2::CheckHealthResponse::UNKNOWN},
      {"status out of range",
       [](const Context&, const HealthRequest&, Error*) {
         // The cast makes a value outside the known statuses. Encoding it ends the call with an
         // error that names the number, so the host is never sent an invalid status.
         return HealthResult{static_cast<HealthStatus>(9), "", ""};
       },
       grpc::StatusCode::UNKNOWN, "unknown health status 9", pluginv2::CheckHealthResponse::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory factory;
    factory.make = [&](const InstanceSettings&) -> Result<std::shared_ptr<FakeInstance>> {
      auto instance = FakeFactory::Default();
      instance->health = c.health;
      return instance;
    };
    TestServer server(factory.Factory());
    pluginv2::CheckHealthResponse resp;
    grpc::Status status = Health(server, HealthRequestFor(), &resp);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(resp.status(), c.status);
  }
}

// These operations look up the instance first and refuse afterwards, so a refused call still
// creates one. Each case runs twice with one id: the first call raises the count by one, the
// second leaves it alone.
TEST(Dispatch, RefusedOperationsCreateTheInstanceThenAnswerUnimplemented) {
  FakeFactory factory;
  TestServer server(factory.Factory());
  struct Case {
    const char* name;
    std::function<grpc::Status(int64_t id)> call;
  };
  const Case cases[] = {
      {"CallResource",
       [&](int64_t id) {
         grpc::ClientContext ctx;
         pluginv2::CallResourceRequest req;
         *req.mutable_plugincontext() = PluginContextFor(id);
         req.set_path("/x");
         auto reader = server.resource->CallResource(&ctx, req);
         pluginv2::CallResourceResponse resp;
         EXPECT_FALSE(reader->Read(&resp));  // no response is sent
         // On a server-streaming call the status comes from Finish, once Read has returned false.
         return reader->Finish();
       }},
      {"SubscribeStream",
       [&](int64_t id) {
         grpc::ClientContext ctx;
         pluginv2::SubscribeStreamRequest req;
         *req.mutable_plugincontext() = PluginContextFor(id);
         pluginv2::SubscribeStreamResponse resp;
         return server.stream->SubscribeStream(&ctx, req, &resp);
       }},
      {"PublishStream",
       [&](int64_t id) {
         grpc::ClientContext ctx;
         pluginv2::PublishStreamRequest req;
         *req.mutable_plugincontext() = PluginContextFor(id);
         pluginv2::PublishStreamResponse resp;
         return server.stream->PublishStream(&ctx, req, &resp);
       }},
      {"RunStream",
       [&](int64_t id) {
         grpc::ClientContext ctx;
         pluginv2::RunStreamRequest req;
         *req.mutable_plugincontext() = PluginContextFor(id);
         auto reader = server.stream->RunStream(&ctx, req);
         pluginv2::StreamPacket packet;
         EXPECT_FALSE(reader->Read(&packet));
         return reader->Finish();
       }},
      {"ConvertObjects",
       [&](int64_t id) {
         grpc::ClientContext ctx;
         pluginv2::ConversionRequest req;
         *req.mutable_plugincontext() = PluginContextFor(id);
         auto* object = req.add_objects();
         object->set_content_type("application/json");
         // The body must be a valid query request. Objects are checked before the instance is
         // obtained, so a bad one would end with status 2 and leave the factory count unchanged.
         object->set_raw(R"({"queries":[{"refId":"A"}]})");
         pluginv2::ConversionResponse resp;
         return server.conversion->ConvertObjects(&ctx, req, &resp);
       }},
  };
  // Incremented before use, so the five cases get ids 101 to 105 and none finds an instance left
  // by another.
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = factory.calls;
    grpc::Status status = c.call(++id);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "unimplemented");
    EXPECT_EQ(factory.calls, before + 1);
    // The instance exists afterwards: the same data source is not created again.
    c.call(id);
    EXPECT_EQ(factory.calls, before + 1);
  }

  // Without settings the instance cannot be obtained: status 2.
  grpc::ClientContext ctx;
  // Left without any pluginContext. SubscribeStream reports that as missing settings, whereas
  // QueryData and CheckHealth call such a request malformed.
  pluginv2::SubscribeStreamRequest req;
  pluginv2::SubscribeStreamResponse resp;
  grpc::Status status = server.stream->SubscribeStream(&ctx, req, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "data source instance settings cannot be nil");
}

// Bad objects end the call with status 2 and an empty list succeeds, both without creating an
// instance. A good object goes on to the instance and is then refused as unimplemented, which the
// test of refused operations covers.
TEST(ConversionService, ObjectsAreCheckedBeforeTheInstance) {
  FakeFactory factory;
  TestServer server(factory.Factory());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> objects;  // content type, body
    grpc::StatusCode code;
    const char* message;
  };
  // The number in a message is the object's position counted from zero: in the "not JSON" case the
  // first object, {}, passes and the second is reported as "object 1".
  const Case cases[] = {
      {"no objects", {}, grpc::StatusCode::OK, ""},
      {"wrong content type",
       {{"application/yaml", "{}"}},
       grpc::StatusCode::UNKNOWN,
       "object 0: unsupported content type \"application/yaml\""},
      {"not JSON",
       {{"application/json", "{}"}, {"application/json", "{"}},
       grpc::StatusCode::UNKNOWN,
       "object 1: not a query request: unexpected end of JSON input"},
      {"not an object",
       {{"application/json", "[1]"}},
       grpc::StatusCode::UNKNOWN,
       "object 0: not a query request: found array, want object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    pluginv2::ConversionRequest req;
    *req.mutable_plugincontext() = PluginContextFor(5);
    req.set_uid("u1");
    for (const auto& [type, body] : c.objects) {
      auto* object = req.add_objects();
      object->set_content_type(type);
      object->set_raw(body);
    }
    pluginv2::ConversionResponse resp;
    grpc::Status status = server.conversion->ConvertObjects(&ctx, req, &resp);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    // No field is set, neither after a failure nor in the OK answer to an empty list.
    EXPECT_EQ(resp.ByteSizeLong(), 0u);
  }
  EXPECT_EQ(factory.calls, 0);
}

TEST(Server, UnknownServicesAndMethodsAnswerUnimplemented) {
  FakeFactory factory;
  TestServer server(factory.Factory());
  grpc::ClientContext ctx;
  pluginv2::AdmissionRequest req;
  *req.mutable_plugincontext() = PluginContextFor(7);
  pluginv2::ValidationResponse resp;
  // The server does not have this service at all, so the answer names the service and not the
  // method.
  grpc::Status status = server.admission->ValidateAdmission(&ctx, req, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "unknown service pluginv2.AdmissionControl");

  // The generated stubs have no method Nope; the generic stub calls any path as given.
  grpc::GenericStub generic(server.channel);
  grpc::ClientContext generic_ctx;
  grpc::Slice empty_message("");
  grpc::ByteBuffer request(&empty_message, 1);
  grpc::ByteBuffer response;
  // UnaryCall returns at once and the callback runs on a gRPC thread, so the status is handed over
  // through a promise. The context, request and response must stay alive until then.
  std::promise<grpc::Status> done;
  generic.UnaryCall(&generic_ctx, "/pluginv2.Data/Nope", grpc::StubOptions(), &request, &response,
                    [&](grpc::Status s) { done.set_value(s); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  status = future.get();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // Here the service is known and only the method is missing, so the answer names both.
  EXPECT_EQ(status.error_message(), "unknown method Nope for service pluginv2.Data");
  EXPECT_EQ(factory.calls, 0);
}

// QueryData reads its request itself (its answer goes out as raw bytes);
// bytes that are no message end the call as they do for the methods that
// gRPC reads for us, such as CheckHealth.
TEST(DataService, UnreadableRequestBytesEndTheCallAsForTypedMethods) {
  FakeFactory factory;
  TestServer server(factory.Factory());
  grpc::GenericStub generic(server.channel);
  // Sends bytes unchanged as the request, past the client's own serialization, and waits for the
  // status. One helper for both methods keeps the comparison below fair.
  const auto call = [&](const std::string& method, std::string_view bytes) {
    grpc::ClientContext ctx;
    grpc::Slice slice(bytes.data(), bytes.size());
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response,
                      [&](grpc::Status s) { done.set_value(s); });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
  };
  // A truncated field, and a string that is not UTF-8 (refused by proto3).
  pluginv2::QueryDataRequest bad_query = QueryRequest();
  // The byte 0xff does not occur in UTF-8. Serializing without the generated stub gets it to the
  // server, where the parser has to refuse it.
  bad_query.mutable_queries(0)->set_refid("\xff");
  pluginv2::CheckHealthRequest bad_health;
  (*bad_health.mutable_headers())["\xff"] = "x";
  // The length is given explicitly, so the bytes are taken as they are and not as a C string.
  const std::string truncated("\x0a\x05\x01", 3);
  const std::pair<std::string, std::string> cases[] = {
      {truncated, truncated},
      {bad_query.SerializePartialAsString(), bad_health.SerializePartialAsString()},
  };
  for (const auto& [query_bytes, health_bytes] : cases) {
    const grpc::Status query = call("/pluginv2.Data/QueryData", query_bytes);
    const grpc::Status health = call("/pluginv2.Diagnostics/CheckHealth", health_bytes);
    EXPECT_EQ(query.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(query.error_code(), health.error_code());
    // The text is compared with CheckHealth's and not spelled out here: gRPC words that one, and
    // QueryData has to match it.
    EXPECT_EQ(query.error_message(), health.error_message());
  }
  EXPECT_EQ(factory.calls, 0);
}

TEST(Server, AnExceptionEndsOnlyItsCall) {
  // Makes the first call throw and the second succeed. The flag is cleared before the throw, as
  // nothing after it would run. The calls come one after the other, so it needs no lock.
  bool throw_next = true;
  FakeFactory factory;
  ServeQueries(factory, [&](const Context&, const HostQueryRequest&) -> Result<HostQueryResponse> {
    if (throw_next) {
      throw_next = false;
      throw std::runtime_error("index out of range [3] with length 3");
    }
    return HostQueryResponse{};
  });
  TestServer server(factory.Factory());
  // Put in place before the call, because the record is written while the call runs.
  LogCapture capture;
  pluginv2::QueryDataResponse resp;
  grpc::Status status = Query(server, QueryRequest(), &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "panic triggered: index out of range [3] with length 3");
  std::optional<LogRecord> record = capture.Find("panic triggered");
  ASSERT_TRUE(record.has_value()) << capture.Text();
  EXPECT_EQ(record->level(), "error");
  EXPECT_EQ(record->String("error"), "index out of range [3] with length 3");
  // An absent stack field reads as empty here and fails the check in the same way as a blank one.
  EXPECT_FALSE(record->String("stack").value_or("").empty());

  // The same server and data source answer the next call, so the exception left nothing behind
  // that blocks it.
  EXPECT_TRUE(Query(server, QueryRequest(), &resp).ok());
}

// Under pressure the system may have no thread to give: the call then ends
// with RESOURCE_EXHAUSTED, and the plugin goes on serving.
TEST(Server, ACallWithoutAThreadEndsWithResourceExhausted) {
  FakeFactory factory;
  TestServer server(factory.Factory());
  LogCapture capture;
  pluginv2::QueryDataResponse resp;
  pluginv2::CheckHealthResponse health;
  {
    // Refuses threads of this name until the end of the block. The server is already up, so only
    // the calls made here are affected.
    testing::FailThreadStarts fail("call-worker");
    const grpc::Status queried = Query(server, QueryRequest(), &resp);
    EXPECT_EQ(queried.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(queried.error_message(),
              "cannot serve the call: cannot start thread call-worker: Resource temporarily unavailable");
    EXPECT_EQ(Health(server, HealthRequestFor(), &health).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    // At least one refusal for each of the two calls; more are allowed.
    EXPECT_GE(fail.refused(), 2);
  }
  std::optional<LogRecord> record = capture.Find("cannot serve the call");
  ASSERT_TRUE(record.has_value()) << capture.Text();
  EXPECT_EQ(record->level(), "error");
  EXPECT_EQ(record->String("endpoint"), "queryData");
  // Both methods work again as soon as threads can be started, on the server that refused them.
  EXPECT_TRUE(Query(server, QueryRequest(), &resp).ok());
  EXPECT_TRUE(Health(server, HealthRequestFor(), &health).ok());
}

// Waits, without polling, until the call context ends; returns its error.
Error AwaitEnd(const Context& ctx) {
  // Shared with the callback, which may run after this function has given up waiting; a promise on
  // the stack would be gone by then.
  auto ended = std::make_shared<std::promise<void>>();
  ctx.OnDone([ended] { ended->set_value(); });
  // On a timeout the caller gets an error that is neither a cancellation nor a deadline, so the
  // checks on the reported reason fail.
  if (ended->get_future().wait_for(kWait) != std::future_status::ready) return Error::New("call never ended");
  return ctx.Err();
}

// Checks both ends of a call: the status the client gets, and the reason the handler finds in its
// context. The client can produce its status by itself, so only the second shows that the end
// reached the plugin.
TEST(Server, HostCancellationAndDeadlinesReachTheCallContext) {
  std::promise<Error> seen;
  std::promise<void> entered;
  FakeFactory factory;
  ServeQueries(factory, [&](const Context& ctx, const HostQueryRequest&) -> Result<HostQueryResponse> {
    entered.set_value();
    Error why = AwaitEnd(ctx);
    seen.set_value(why);
    return why;
  });
  {
    TestServer server(factory.Factory());
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    // Cancels only after the handler has entered. An earlier cancel could end the call before the
    // handler runs, and the reason would never be reported.
    std::thread canceller([&] {
      entered.get_future().wait_for(kWait);
      ctx.TryCancel();
    });
    grpc::Status status = Query(server, QueryRequest(), &resp, &ctx);
    // The thread uses ctx, so it must be finished before ctx goes out of scope.
    canceller.join();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    auto future = seen.get_future();
    // The client may have its answer before the handler has noticed the end, hence the wait.
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get().message(), "context canceled");
  }

  // A promise can be set, and its future taken, only once, so both are replaced for the second
  // round. The first server is gone by now, so no handler is using the old ones. The handler
  // captured the variables by reference and sees the new promises.
  seen = std::promise<Error>();
  entered = std::promise<void>();
  TestServer server(factory.Factory());
  grpc::ClientContext ctx;
  // Far shorter than the 10 seconds AwaitEnd allows, so the deadline is what ends the handler's
  // wait.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  pluginv2::QueryDataResponse resp;
  grpc::Status status = Query(server, QueryRequest(), &resp, &ctx);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  Error why = future.get();
  EXPECT_TRUE(why.IsDeadlineExceeded()) << why.message();
}

TEST(Server, RequestsLargerThan16MiBAreRefusedByTheTransport) {
  FakeFactory factory;
  TestServer server(factory.Factory());
  pluginv2::QueryDataRequest req = QueryRequest();
  // The text alone is 16777216 bytes, the full limit. The context and the other query fields push
  // the message over it.
  req.mutable_queries(0)->set_json(std::string(kDefaultMaxReceiveMessageSize, 'x'));
  pluginv2::QueryDataResponse resp;
  grpc::Status status = Query(server, req, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // gRPC C++ words this refusal itself: "Received message larger than max (N vs. 16777216)".
  EXPECT_THAT(status.error_message(),
              ::testing::MatchesRegex("Received message larger than max \\([0-9]+ vs\\. 16777216\\)"));

  // With 1024 bytes less the text is 16776192 bytes, which leaves room for the rest of the
  // message. The limit applies to the encoded message as a whole, so this one is accepted.
  req.mutable_queries(0)->set_json(std::string(kDefaultMaxReceiveMessageSize - 1024, 'x'));
  EXPECT_TRUE(Query(server, req, &resp).ok());
}

}  // namespace
}  // namespace quarnix
