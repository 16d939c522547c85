// Tracing of the real executable, configured through its environment: the
// start-up failures, the spans of a health check and a query at a collector
// inside the test, a collector that is down, and the flush at shutdown.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend.grpc.pb.h"
#include "base/strings.h"
#include "base/testing/eventually.h"
#include "diagnostics/testing/log_capture.h"
#include "diagnostics/tracing/testing/fake_collector.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "pkg/plugin/client/testing/stand_in_server.h"
#include "tests/e2e/host_requests.h"
#include "tests/e2e/plugin_process.h"
#include "tests/e2e/stderr_records.h"

namespace quarnix::e2e {
namespace {

using ::testing::HasSubstr;
using tracing::testing::AttributeText;
using tracing::testing::FakeCollector;
using tracing::testing::HexId;

// Trace id of the traceparent header that Health can send. The tests look for it again in the
// plugin's spans and in its request log.
constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";

// The search service: every search gets an empty answer.
Reply Answer(const RecordedRequest&) {
  return Reply::Http(200, R"({"object":{"metadata":[],"d":[]}})", "Content-Type: application/json\r\n");
}

// A started plugin with `env` added to the host's environment.
class TracedPlugin {
 public:
  // Takes `env` by value because the private TMPDIR is added to it. The constructor does not
  // assert: if the plugin ends without a handshake, `socket` stays empty, so a test checks
  // `socket` before it makes a call.
  explicit TracedPlugin(std::vector<std::string> env) {
    env.push_back("TMPDIR=" + dir.path());
    process = std::make_unique<PluginProcess>(PluginBinary(), std::vector<std::string>{}, HostEnv(env));
    const std::vector<std::string> fields = SplitFields(process->HandshakeLine().value_or(""));
    // The socket path is the fourth field of the handshake line. A missing line counts as "" and
    // leaves too few fields, which keeps `socket` empty.
    if (fields.size() >= 4) socket = fields[3];
    channel = UnixChannel(socket);
  }

  grpc::Status Health(const std::string& endpoint, bool with_trace = false) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = ContextFor(endpoint + "/");
    pluginv2::CheckHealthResponse resp;
    auto ctx = Deadline();
    // The header reads version 00, trace id, parent span id, flags 01 for sampled. The plugin's
    // RPC span should therefore join kTraceId under parent 00f067aa0ba902b7.
    if (with_trace) ctx->AddMetadata("traceparent", StrCat("00-", kTraceId, "-00f067aa0ba902b7-01"));
    return pluginv2::Diagnostics::NewStub(channel)->CheckHealth(ctx.get(), req, &resp);
  }

  grpc::Status Query(const std::string& endpoint) {
    pluginv2::QueryDataRequest req = QueryFor(ContextFor(endpoint + "/"), 1, "from t select a");
    pluginv2::QueryDataResponse resp;
    grpc::Status status = pluginv2::Data::NewStub(channel)->QueryData(Deadline().get(), req, &resp);
    // A failed search can be reported inside an OK reply, as the error of query "A". Turning it
    // into a status lets callers check one value for both kinds of failure.
    if (status.ok() && resp.responses().at("A").error() != "") {
      return grpc::Status(grpc::StatusCode::UNKNOWN, resp.responses().at("A").error());
    }
    return status;
  }

  // Asks the plugin to stop, as the host does; its exit status.
  int Stop() {
    plugin::Empty empty;
    // The status of the call is dropped: what counts is the exit status read next.
    plugin::GRPCController::NewStub(UnixChannel(socket))->Shutdown(Deadline().get(), empty, &empty);
    return process->ExitCode(25s);
  }

  // Declared before `process`, so it is destroyed after it and the plugin's TMPDIR outlives the
  // process object.
  TempDir dir;
  std::unique_ptr<PluginProcess> process;
  std::string socket;
  std::shared_ptr<grpc::Channel> channel;
};

TEST(Tracing, EveryStartUpFailureEndsTheProcessWithItsMessage) {
  struct Case {
    std::vector<std::string> env;
    std::string message;
  };
  // Each message is the whole chain of wrapped errors. The parameter is printed with six decimals,
  // so 0.5 shows as 0.500000. Sampler names are case-sensitive, and the propagation list is split
  // at commas without trimming: "w3c, jaeger" yields the unknown name " jaeger" with its space.
  const std::vector<Case> cases = {
      {{"GF_INSTANCE_OTLP_SAMPLER_TYPE=const", "GF_INSTANCE_OTLP_SAMPLER_PARAM=0.5"},
       "setup tracer: new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 or "
       "1: 0.500000"},
      {{"GF_INSTANCE_OTLP_SAMPLER_TYPE=Probabilistic"},
       "setup tracer: new trace provider: new otel SamplerType: invalid SamplerType type: Probabilistic"},
      {{"GF_INSTANCE_OTLP_PROPAGATION=w3c, jaeger"},
       R"(setup tracer: new propagator format: unsupported OpenTelemetry propagator: " jaeger")"},
      {{"GF_INSTANCE_OTLP_ADDRESS=collector"},
       R"(setup tracer: new trace provider: new otel exporter: collector address "collector" is not host:port)"},
  };
  for (const Case& c : cases) {
    // The variables a case names, with a usable address where it names none.
    std::vector<std::string> env = c.env;
    // With an empty address a wrong sampler type goes unreported, as the next test shows, so a
    // case about the sampler needs some address to reach its failure. The last case brings its own
    // malformed one and keeps it.
    if (!std::any_of(env.begin(), env.end(),
                     [](const std::string& v) { return v.starts_with("GF_INSTANCE_OTLP_ADDRESS="); })) {
      env.push_back("GF_INSTANCE_OTLP_ADDRESS=127.0.0.1:4317");
    }
    PluginProcess process(PluginBinary(), {}, HostEnv(env));
    // Waits for the end of the process first, so the output checked below is complete.
    EXPECT_EQ(process.ExitCode(), 1) << process.Stderr();
    EXPECT_EQ(process.Stdout(), "");  // no handshake
    const std::optional<LogRecord> record = FindStderrRecord(process, c.message);
    ASSERT_TRUE(record.has_value()) << process.Stderr();
    EXPECT_EQ(record->level(), "error");
    // Exactly these keys: the error is all in the message, with no field beside it.
    EXPECT_EQ(record->Keys(), (std::vector<std::string>{"@level", "@message", "@timestamp"}));
  }
}

TEST(Tracing, AnEmptyAddressServesUntracedAndStillReadsTheParameter) {
  // The sampler type "nonsense" would end the process if an address were set; here it must not
  // matter. No sampler parameter is given, which is what the warning below is about.
  TracedPlugin p({"GF_INSTANCE_OTLP_ADDRESS=", "GF_INSTANCE_OTLP_SAMPLER_TYPE=nonsense"});
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  // Stopping comes before the log checks: that a record is absent only means something once the
  // plugin can write no more.
  EXPECT_EQ(p.Stop(), 0);
  const std::optional<LogRecord> warning =
      FindStderrRecord(*p.process, "Could not parse sampler param to float, defaulting to 1.0");
  ASSERT_TRUE(warning.has_value()) << p.process->Stderr();
  EXPECT_EQ(warning->level(), "warn");
  EXPECT_FALSE(FindStderrRecord(*p.process, "Tracing enabled").has_value());
  EXPECT_FALSE(FindStderrRecord(*p.process, "Closing tracing").has_value());
}

TEST(Tracing, CallsAndSearchesReachTheCollector) {
  FakeCollector collector;
  StandInServer search(Answer);
  // Both propagation formats are on, parameter 1 samples every trace, and the batch delay of 50 ms
  // lets spans arrive while the plugin still runs.
  TracedPlugin p({"GF_INSTANCE_OTLP_ADDRESS=" + collector.address(), "GF_INSTANCE_OTLP_PROPAGATION=jaeger,w3c",
                  "GF_INSTANCE_OTLP_SAMPLER_TYPE=probabilistic", "GF_INSTANCE_OTLP_SAMPLER_PARAM=1",
                  "OTEL_BSP_SCHEDULE_DELAY=50"});
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  // Only the health check carries the host's trace. The query goes without, so that one run shows
  // both a continued trace and a new one.
  ASSERT_TRUE(p.Health(search.Url(), /*with_trace=*/true).ok()) << p.process->Stderr();
  const grpc::Status queried = p.Query(search.Url());
  ASSERT_TRUE(queried.ok()) << queried.error_message() << p.process->Stderr();
  // Two RPC spans, two request spans, two searches.
  ASSERT_TRUE(collector.WaitForSpans(6)) << collector.Spans().size();

  const auto health = collector.SpanNamed("pluginv2.Diagnostics/CheckHealth");
  const auto health_request = collector.SpanNamed("sdk.checkHealth");
  const auto query = collector.SpanNamed("pluginv2.Data/QueryData");
  const auto query_request = collector.SpanNamed("sdk.queryData");
  // All four are dereferenced below, so a missing span has to end the test here.
  ASSERT_TRUE(health && health_request && query && query_request);
  EXPECT_EQ(HexId(health->span.trace_id()), kTraceId);
  EXPECT_EQ(HexId(health->span.parent_span_id()), "00f067aa0ba902b7");
  // The request span hangs under the RPC span, which in turn hangs under the host's span.
  EXPECT_EQ(health_request->span.parent_span_id(), health->span.span_id());
  EXPECT_TRUE(query->span.parent_span_id().empty());
  EXPECT_EQ(query_request->span.parent_span_id(), query->span.span_id());
  EXPECT_EQ(health->resource.at("service.name"), "quarnix-datasource");
  EXPECT_EQ(health->resource.at("service.version"), "1.0.0-beta.4");
  EXPECT_EQ(AttributeText(query_request->span, "datasource_uid"), "ds-3");

  // One outgoing request comes from the health check and one from the query. Each span is the root
  // of a trace of its own, not a child of the request span, so even the health check's search does
  // not carry kTraceId.
  int outgoing = 0;
  for (const auto& span : collector.Spans()) {
    if (span.span.name() != "HTTP Outgoing Request") continue;
    ++outgoing;
    EXPECT_TRUE(span.span.parent_span_id().empty());
    EXPECT_NE(HexId(span.span.trace_id()), kTraceId);
    EXPECT_EQ(AttributeText(span.span, "http.status_code"), "200");
  }
  EXPECT_EQ(outgoing, 2);
  // Each configured format adds its own header to a search: jaeger sends uber-trace-id, w3c sends
  // traceparent.
  for (const RecordedRequest& request : search.Requests()) {
    EXPECT_TRUE(request.HasHeader("uber-trace-id"));
    EXPECT_TRUE(request.HasHeader("traceparent"));
  }

  // The log names the trace by the same id as the spans, here the one the health check brought
  // along.
  const std::optional<LogRecord> completed = FindStderrRecord(*p.process, "Plugin Request Completed");
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->String("traceID"), kTraceId);
  // The record about closing is written during shutdown, so the plugin is stopped before it is
  // looked for.
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_TRUE(FindStderrRecord(*p.process, "Tracing enabled").has_value());
  const std::optional<LogRecord> config = FindStderrRecord(*p.process, "Tracing configuration");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->String("propagation"), "jaeger,w3c");
  EXPECT_EQ(config->String("samplerType"), "probabilistic");
  EXPECT_TRUE(FindStderrRecord(*p.process, "Closing tracing").has_value());
}

TEST(Tracing, ACollectorThatIsDownCostsTheRequestsNothing) {
  StandInServer search(Answer);
  // A port with no listener, so exports fail while the short delay makes them happen during the
  // test.
  TracedPlugin p({StrCat("GF_INSTANCE_OTLP_ADDRESS=127.0.0.1:", FreePort()), "GF_INSTANCE_OTLP_SAMPLER_PARAM=1",
                  "OTEL_BSP_SCHEDULE_DELAY=50"});
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.Health(search.Url()).ok());
    ASSERT_TRUE(p.Query(search.Url()).ok());
  }
  // The failed exports are plain-text lines beside the records.
  ASSERT_TRUE(p.process->WaitForStderr("tracing: cannot export ")) << p.process->Stderr();
  // The wait finds the text anywhere in the output. This loop also demands a line that begins with
  // it, which a JSON record would not.
  bool plain = false;
  for (const std::string& line : p.process->StderrLines()) {
    if (line.starts_with("tracing: cannot export ")) plain = true;
  }
  EXPECT_TRUE(plain);
  // Spans that cannot be delivered must not spoil the exit status either.
  EXPECT_EQ(p.Stop(), 0);
}

TEST(Tracing, ShutdownFlushesTheQueuedSpans) {
  FakeCollector collector;
  StandInServer search(Answer);
  // The delay is in milliseconds: 3600000 is one hour, so spans that arrive within the test were
  // sent by the shutdown.
  TracedPlugin p({"GF_INSTANCE_OTLP_ADDRESS=" + collector.address(), "GF_INSTANCE_OTLP_SAMPLER_PARAM=1",
                  "OTEL_BSP_SCHEDULE_DELAY=3600000"});
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  ASSERT_TRUE(p.Health(search.Url()).ok());
  // Gives an export that wrongly starts at once the time to show up; without the pause the next
  // check could pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(collector.Spans().empty());  // the next export cycle is an hour away
  // Returns after the process has ended, so the flush is over when the spans are counted.
  EXPECT_EQ(p.Stop(), 0);
  // The health call, its request span and its search; the shutdown call's
  // span ends with the server.
  EXPECT_GE(collector.Spans().size(), 3u);
  EXPECT_TRUE(collector.SpanNamed("sdk.checkHealth").has_value());
  const std::optional<LogRecord> closing = FindStderrRecord(*p.process, "Closing tracing");
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->level(), "debug");
  // A flush that failed or ran out of time would be logged under this message.
  EXPECT_FALSE(FindStderrRecord(*p.process, "error while shutting down tracer").has_value());
}

}  // namespace
}  // namespace quarnix::e2e
