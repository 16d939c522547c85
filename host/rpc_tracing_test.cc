// The spans of the host's calls: the incoming RPC span of every call and
// the request span inside it, exported to a collector inside the test, with
// the trace context the host sends honoured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/testing/log_capture.h"
#include "diagnostics/tracing/testing/scoped_tracing.h"
#include "host/host_test_util.h"
#include "host/rpc_tracing.h"

namespace quarnix {
namespace {

using ::testing::ElementsAre;
using testing::FakeFactory;
using testing::FakeInstance;
using testing::PluginContextFor;
using testing::TestServer;
using tracing::testing::AttributeText;
using tracing::testing::FakeCollector;
using tracing::testing::HexId;
using tracing::testing::ReceivedSpan;
using tracing::testing::ScopedTracing;

// The 32 hex digits of a 16-byte trace id, and below it the 16 of an 8-byte span id. The tests
// send them in the header and expect them back in the spans.
constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentId[] = "00f067aa0ba902b7";

// Client metadata as a host sends it: version 00, the trace id, the caller's span id and flags 01,
// which mark the trace as sampled. Callers pass .get() of the temporary straight into the blocking
// call; it lives until that full expression ends, so the context outlasts the call.
std::unique_ptr<grpc::ClientContext> WithTraceparent() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->AddMetadata("traceparent", std::string("00-") + kTraceId + "-" + kParentId + "-01");
  ctx->AddMetadata("tenantid", "tenant-7");
  return ctx;
}

// Builds the same message each time, so a test can call it again to learn the size of the request
// it sent. Login and name differ, so the user attribute shows which of the two was taken.
pluginv2::CheckHealthRequest HealthCall() {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = PluginContextFor(7);
  req.mutable_plugincontext()->mutable_user()->set_login("admin");
  req.mutable_plugincontext()->mutable_user()->set_name("Ada Admin");
  return req;
}

// Flattens each event into one string in recorded order, such as message:RECEIVED:1, so that one
// ElementsAre checks names, directions, numbering and order together.
std::vector<std::string> EventNames(const ReceivedSpan& span) {
  std::vector<std::string> names;
  for (const auto& event : span.span.events()) {
    names.push_back(event.name() + ":" + AttributeText(event, "message.type") + ":" +
                    AttributeText(event, "message.id"));
  }
  return names;
}

TEST(RpcTracing, AHealthCheckContinuesTheHostsTraceWithItsRequestSpanInside) {
  FakeCollector collector;
  // Tracing goes up before the server, because the interceptor factories are gathered when the
  // services are registered, and there is none for tracing while it is off.
  ScopedTracing tracing(collector);
  FakeFactory factory;
  TestServer server(factory.Factory());
  LogCapture capture;
  pluginv2::CheckHealthResponse resp;
  ASSERT_TRUE(server.diagnostics->CheckHealth(WithTraceparent().get(), HealthCall(), &resp).ok());
  tracing.Flush();

  const std::optional<ReceivedSpan> rpc = collector.SpanNamed("pluginv2.Diagnostics/CheckHealth");
  const std::optional<ReceivedSpan> request = collector.SpanNamed("sdk.checkHealth");
  ASSERT_TRUE(rpc.has_value());
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(rpc->scope_name, tracing::kRpcScopeName);
  EXPECT_EQ(rpc->span.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(HexId(rpc->span.trace_id()), kTraceId);
  EXPECT_EQ(HexId(rpc->span.parent_span_id()), kParentId);
  // Bit 0x100 says that it is known whether the parent is remote, and 0x200 that it is; both
  // together make 0x300.
  EXPECT_EQ(rpc->span.flags() & 0x300, 0x300u);  // a remote parent
  EXPECT_EQ(AttributeText(rpc->span, "rpc.system"), "grpc");
  EXPECT_EQ(AttributeText(rpc->span, "rpc.service"), "pluginv2.Diagnostics");
  EXPECT_EQ(AttributeText(rpc->span, "rpc.method"), "CheckHealth");
  EXPECT_EQ(AttributeText(rpc->span, "rpc.grpc.status_code"), "0");
  EXPECT_EQ(AttributeText(rpc->span, "net.sock.peer.addr"), "");  // the unix socket has no host and port
  // ExecutedCall activates the RPC span as the local root, and that span carries its own id as
  // profile id. The request span inside it shows an empty one, checked further down.
  EXPECT_EQ(AttributeText(rpc->span, "pyroscope.profile.id"), HexId(rpc->span.span_id()));
  // Messages are numbered separately for each direction, so the one response is SENT:1 and not
  // SENT:2.
  EXPECT_THAT(EventNames(*rpc), ElementsAre("message:RECEIVED:1", "message:SENT:1"));
  EXPECT_EQ(AttributeText(rpc->span.events(0), "message.uncompressed_size"),
            std::to_string(HealthCall().ByteSizeLong()));
  EXPECT_EQ(AttributeText(rpc->span.events(1), "message.compressed_size"), std::to_string(resp.ByteSizeLong()));
  EXPECT_FALSE(rpc->span.has_status());

  EXPECT_EQ(request->scope_name, "quarnix-datasource");
  EXPECT_EQ(HexId(request->span.trace_id()), kTraceId);
  // ExecutedCall makes the RPC span active on the executor's thread before the work runs, so the
  // request span opened there gets it as parent.
  EXPECT_EQ(request->span.parent_span_id(), rpc->span.span_id());
  EXPECT_EQ(request->span.flags() & 0x200, 0u);  // a local parent
  EXPECT_EQ(AttributeText(request->span, "plugin_id"), "quarnix-datasource");
  EXPECT_EQ(AttributeText(request->span, "org_id"), "1");
  EXPECT_EQ(AttributeText(request->span, "datasource_name"), "ds-7");
  EXPECT_EQ(AttributeText(request->span, "datasource_uid"), "uid-7");
  EXPECT_EQ(AttributeText(request->span, "user"), "Ada Admin");
  EXPECT_EQ(AttributeText(request->span, "tenant_id"), "tenant-7");
  EXPECT_EQ(AttributeText(request->span, "request_status"), "ok");
  EXPECT_EQ(AttributeText(request->span, "status_source"), "plugin");
  EXPECT_EQ(AttributeText(request->span, "pyroscope.profile.id"), "");
  EXPECT_LE(rpc->span.start_time_unix_nano(), request->span.start_time_unix_nano());
  EXPECT_GE(rpc->span.end_time_unix_nano(), request->span.end_time_unix_nano());

  const std::optional<LogRecord> completed = capture.Find("Plugin Request Completed");
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->String("traceID"), kTraceId);
}

TEST(RpcTracing, AFailedRequestMarksBothSpans) {
  FakeCollector collector;
  ScopedTracing tracing(collector);
  FakeFactory factory;
  factory.make = [](const InstanceSettings&) -> Result<std::shared_ptr<FakeInstance>> {
    auto instance = FakeFactory::Default();
    // The handler gives both a result and an error. DiagnosticsService::Serve lets the error win,
    // so the client gets a failed status and no response message.
    instance->health = [](const Context&, const HealthRequest&, Error* error) {
      *error = Error::New("request error: bad token");
      return HealthResult{HealthStatus::kError, "error executing health check", ""};
    };
    return instance;
  };
  TestServer server(factory.Factory());
  pluginv2::CheckHealthResponse resp;
  grpc::ClientContext ctx;  // no trace context: a new trace
  EXPECT_EQ(server.diagnostics->CheckHealth(&ctx, HealthCall(), &resp).error_code(), grpc::StatusCode::UNKNOWN);
  tracing.Flush();

  const std::optional<ReceivedSpan> rpc = collector.SpanNamed("pluginv2.Diagnostics/CheckHealth");
  const std::optional<ReceivedSpan> request = collector.SpanNamed("sdk.checkHealth");
  ASSERT_TRUE(rpc.has_value());
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(rpc->span.parent_span_id().empty());
  // 2 is UNKNOWN, the code that an error without a gRPC status of its own ends up with here.
  EXPECT_EQ(AttributeText(rpc->span, "rpc.grpc.status_code"), "2");
  EXPECT_EQ(rpc->span.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(rpc->span.status().message(), "request error: bad token");
  // A call that ends in an error sends no response message, so the SENT event of the successful
  // call is absent.
  EXPECT_THAT(EventNames(*rpc), ElementsAre("message:RECEIVED:1"));
  EXPECT_EQ(request->span.trace_id(), rpc->span.trace_id());
  EXPECT_EQ(AttributeText(request->span, "request_status"), "error");
  EXPECT_EQ(request->span.status().message(), "request error: bad token");
  ASSERT_EQ(request->span.events_size(), 1);
  EXPECT_EQ(request->span.events(0).name(), "exception");
  EXPECT_EQ(AttributeText(request->span.events(0), "exception.message"), "request error: bad token");
}

// CollectMetrics is answered without a RequestTracker, and the admission service is not
// registered, so its call falls to UnknownMethodService. Both leave an RPC span and no request
// span.
TEST(RpcTracing, EveryCallIsTracedAndOnlyHostRequestsHaveRequestSpans) {
  FakeCollector collector;
  ScopedTracing tracing(collector);
  FakeFactory factory;
  TestServer server(factory.Factory());
  grpc::ClientContext metrics_ctx;
  pluginv2::CollectMetricsResponse metrics;
  ASSERT_TRUE(server.diagnostics->CollectMetrics(&metrics_ctx, {}, &metrics).ok());
  grpc::ClientContext admission_ctx;
  pluginv2::ValidationResponse validation;
  EXPECT_EQ(server.admission->ValidateAdmission(&admission_ctx, {}, &validation).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  tracing.Flush();

  std::vector<std::string> names;
  for (const ReceivedSpan& span : collector.Spans()) names.push_back(span.span.name());
  // The list has to match in full, so a stray request span would fail the test; the order in which
  // the spans arrive does not matter.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("pluginv2.Diagnostics/CollectMetrics",
                                                     "pluginv2.AdmissionControl/ValidateAdmission"));
  const std::optional<ReceivedSpan> unknown = collector.SpanNamed("pluginv2.AdmissionControl/ValidateAdmission");
  EXPECT_EQ(AttributeText(unknown->span, "rpc.grpc.status_code"), "12");
  EXPECT_EQ(unknown->span.status().message(), "unknown service pluginv2.AdmissionControl");
  // The refusal finishes the call in its constructor without reading or writing a message, so
  // there is nothing to record as an event.
  EXPECT_EQ(unknown->span.events_size(), 0);
}

TEST(RpcTracing, UnsampledCallsExportNothingButStillNameTheirTrace) {
  FakeCollector collector;
  // Sampling off stops the export, not the making of ids: the request still gets a trace id for
  // its log line.
  ScopedTracing tracing(collector, tracing::AlwaysOffSampler());
  FakeFactory factory;
  TestServer server(factory.Factory());
  LogCapture capture;
  pluginv2::CheckHealthResponse resp;
  grpc::ClientContext ctx;
  ASSERT_TRUE(server.diagnostics->CheckHealth(&ctx, HealthCall(), &resp).ok());
  tracing.Flush();
  EXPECT_TRUE(collector.Spans().empty());
  const std::optional<LogRecord> completed = capture.Find("Plugin Request Completed");
  ASSERT_TRUE(completed.has_value());
  // 16 bytes make 32 hex digits; a missing field becomes an empty string of size 0 and fails.
  EXPECT_EQ(completed->String("traceID").value_or("").size(), 32u);
}

TEST(RpcTracing, WithTracingOffNothingIsTracedOrNamed) {
  // InterceptorFactories skips a null factory, so with tracing off the server runs without a
  // tracing interceptor.
  EXPECT_EQ(NewRpcTracingInterceptorFactory(nullptr), nullptr);
  FakeFactory factory;
  TestServer server(factory.Factory());
  LogCapture capture;
  pluginv2::CheckHealthResponse resp;
  ASSERT_TRUE(server.diagnostics->CheckHealth(WithTraceparent().get(), HealthCall(), &resp).ok());
  const std::optional<LogRecord> completed = capture.Find("Plugin Request Completed");
  ASSERT_TRUE(completed.has_value());
  EXPECT_FALSE(completed->Has("traceID"));
}

}  // namespace
}  // namespace quarnix
