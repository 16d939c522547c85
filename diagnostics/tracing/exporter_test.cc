/*
 * Checks the OTLP exporter's output with three readers: a fake gRPC collector, the generated
 * protobuf classes and a separate decoder. SampleBatch supplies a fixed pair of spans, a server
 * span with a remote parent and its local child, whose literal values the expectations repeat.
 * Encoded turns them into the form the processor queues, and the tests pass that to Export or
 * straight to EncodeExportRequest. The last two tests cover the error texts of failed exports and
 * of malformed collector addresses.
 */
#include "diagnostics/tracing/otlp_exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "diagnostics/tracing/testing/fake_collector.h"
#include "diagnostics/tracing/testing/otlp_oracle.h"

namespace quarnix::tracing {
namespace {

using namespace std::chrono_literals;
using testing::AttributeText;
using testing::FakeCollector;
using ::testing::HasSubstr;
using testing::HexId;

// Encoded spans point to their scope instead of copying it, and the request groups them by that
// pointer, so both scopes are constants that outlive the batches.
const InstrumentationScope kScope{"quarnix-datasource", "1.0.0"};
const InstrumentationScope kRpcScope{"quarnix-datasource/grpc", "1.0.0"};

// The IDs and times are fixed so that tests can compare them as literals. The two spans differ on
// purpose in scope, kind, status, parent and attribute types, so between them they take both sides
// of the encoder's optional fields.
std::vector<std::unique_ptr<SpanData>> SampleBatch() {
  std::vector<std::unique_ptr<SpanData>> batch;
  auto root = std::make_unique<SpanData>();
  root->scope = &kRpcScope;
  root->context.trace_id = *TraceId::FromHex("4bf92f3577b34da6a3ce929d0e0e4736");
  root->context.span_id = *SpanId::FromHex("00f067aa0ba902b7");
  root->context.flags = kSampledFlag;
  root->context.trace_state = "a=1";
  // A parent that is not in the batch; together with parent_remote it stands for a caller in
  // another process.
  root->parent_span_id = *SpanId::FromHex("1111111111111111");
  root->parent_remote = true;
  root->name = "pluginv2.Data/QueryData";
  root->kind = SpanKind::kServer;
  root->start = TimeFromUnixNanos(1700000000123456789);
  root->end = TimeFromUnixNanos(1700000000223456789);
  root->attributes = {{"rpc.system", std::string("grpc")}, {"rpc.grpc.status_code", int64_t{0}}};
  // The last member, 2, is the event's own count of dropped attributes, apart from the span's 3
  // below.
  root->events.push_back({TimeFromUnixNanos(1700000000123456790),
                          "message",
                          {{"message.type", std::string("RECEIVED")}, {"message.id", int64_t{1}}},
                          2});
  root->dropped_attributes = 3;
  root->dropped_events = 4;
  batch.push_back(std::move(root));

  auto child = std::make_unique<SpanData>();
  child->scope = &kScope;
  // Read through batch[0], since root was moved into the batch and is null by now.
  child->context.trace_id = batch[0]->context.trace_id;
  child->context.span_id = *SpanId::FromHex("2222222222222222");
  child->context.flags = kSampledFlag;
  child->parent_span_id = batch[0]->context.span_id;
  // The kind is left at its default, which the collector test expects to arrive as INTERNAL.
  child->name = "sdk.queryData";
  child->start = TimeFromUnixNanos(1700000000130000000);
  child->end = TimeFromUnixNanos(1700000000220000000);
  // Adds the value types that the root lacks, and a negative integer, which must survive the cast
  // to an unsigned varint.
  child->attributes = {{"org_id", int64_t{-7}}, {"ok", true}, {"ratio", 0.5}};
  child->status = SpanStatus::kError;
  child->status_message = "boom";
  batch.push_back(std::move(child));
  return batch;
}

// Stands in for the queue: the result holds its own bytes but still refers to the spans' scopes.
// The spans themselves may go, as they do when a test passes SampleBatch() as a temporary.
std::vector<EncodedSpan> Encoded(const std::vector<std::unique_ptr<SpanData>>& spans) {
  std::vector<EncodedSpan> encoded;
  for (const auto& span : spans) encoded.push_back(EncodeSpan(*span));
  return encoded;
}

const std::vector<Attribute> kResource = {{"service.name", std::string("quarnix-datasource")},
                                          {"service.version", std::string("1.0.0")}};

TEST(OtlpExporter, SendsTheSpansUnderTheirResourceAndScopes) {
  FakeCollector collector;
  OtlpExporterOptions options;
  options.address = collector.address();
  // This test alone sets a header and turns compression on; the others that export send plain
  // requests.
  options.headers = {{"x-tenant", "blue"}};
  options.gzip = true;
  auto exporter = OtlpExporter::New(options, kResource).value();
  const auto batch = SampleBatch();
  ASSERT_TRUE(exporter->Export(Encoded(batch), std::chrono::steady_clock::now() + 10s).ok());

  const std::vector<testing::ReceivedSpan> spans = collector.Spans();
  ASSERT_EQ(spans.size(), 2u);
  // Groups follow the order in which scopes first appear, so the root's scope, and with it the
  // root, comes first.
  const testing::ReceivedSpan& root = spans[0];
  EXPECT_EQ(root.resource.at("service.name"), "quarnix-datasource");
  EXPECT_EQ(root.scope_name, "quarnix-datasource/grpc");
  EXPECT_EQ(root.scope_version, "1.0.0");
  EXPECT_EQ(HexId(root.span.trace_id()), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(HexId(root.span.span_id()), "00f067aa0ba902b7");
  EXPECT_EQ(HexId(root.span.parent_span_id()), "1111111111111111");
  EXPECT_EQ(root.span.trace_state(), "a=1");
  // 0x301 is 0x001 for sampled, 0x100 for "the remote bit is known" and 0x200 for "the parent is
  // remote".
  EXPECT_EQ(root.span.flags(), 0x301u);  // sampled, with a remote parent
  EXPECT_EQ(root.span.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(root.span.start_time_unix_nano(), 1700000000123456789u);
  EXPECT_EQ(root.span.end_time_unix_nano(), 1700000000223456789u);
  EXPECT_EQ(AttributeText(root.span, "rpc.system"), "grpc");
  // A zero that was set must still arrive as a value; leaving it out as a default would lose the
  // attribute's type.
  EXPECT_EQ(AttributeText(root.span, "rpc.grpc.status_code"), "0");
  EXPECT_EQ(root.span.dropped_attributes_count(), 3u);
  EXPECT_EQ(root.span.dropped_events_count(), 4u);
  ASSERT_EQ(root.span.events_size(), 1);
  EXPECT_EQ(root.span.events(0).name(), "message");
  EXPECT_EQ(AttributeText(root.span.events(0), "message.type"), "RECEIVED");
  EXPECT_EQ(root.span.events(0).dropped_attributes_count(), 2u);
  // The root's status is unset, so the whole Status message is left out, not sent with code 0.
  EXPECT_FALSE(root.span.has_status());

  const testing::ReceivedSpan& child = spans[1];
  EXPECT_EQ(child.scope_name, "quarnix-datasource");
  // The remote bit is known and clear, as the parent is local: 0x001 and 0x100 without 0x200.
  EXPECT_EQ(child.span.flags(), 0x101u);
  EXPECT_EQ(child.span.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(AttributeText(child.span, "org_id"), "-7");
  EXPECT_EQ(AttributeText(child.span, "ok"), "true");
  EXPECT_EQ(AttributeText(child.span, "ratio"), "0.5");
  EXPECT_EQ(child.span.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(child.span.status().message(), "boom");

  const auto metadata = collector.RequestMetadata().at(0);
  EXPECT_EQ(metadata.find("x-tenant")->second, "blue");
}

// The request is written by hand: its bytes must be exactly what the
// generated messages make of them, with lengths of one, two and three bytes,
// scopes that interleave, a span without a scope and one with nothing set.
TEST(OtlpExporter, TheRequestsBytesAreTheGeneratedSerializersBytes) {
  std::vector<std::unique_ptr<SpanData>> batch = SampleBatch();
  // A copy of the root keeps its scope pointer, so the scopes now run rpc, datasource, rpc, and
  // the encoder has to bring the first and third spans together.
  auto long_values = std::make_unique<SpanData>(*batch[0]);
  // A length up to 127 fits in one varint byte and up to 16383 in two, so 200 needs two bytes and
  // the 20000 below needs three.
  long_values->attributes.push_back({"http.url", std::string(200, 'u')});
  long_values->events.push_back({TimeFromUnixNanos(1), std::string(20000, 'e'), {{"error", std::string(300, 'x')}}, 0});
  batch.push_back(std::move(long_values));
  auto unscoped = std::make_unique<SpanData>();
  // The scope stays null and the span ID is the one field set, so the rest shows how the encoder
  // treats defaults.
  unscoped->context.span_id = *SpanId::FromHex("3333333333333333");
  batch.push_back(std::move(unscoped));

  std::string ours;
  const std::vector<EncodedSpan> encoded = Encoded(batch);
  EncodeExportRequest(kResource, encoded, ours);
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(ours));
  // Parsing alone would accept fields in another order, padded lengths and zeros written out.
  // Serializing again normalizes these, so equal bytes show that the hand-written request has none
  // of them.
  EXPECT_EQ(parsed.SerializeAsString(), ours);

  ASSERT_EQ(parsed.resource_spans_size(), 1);
  const auto& resource_spans = parsed.resource_spans(0);
  EXPECT_EQ(resource_spans.resource().attributes_size(), 2);
  // Four spans make three groups: the rpc scope with spans 0 and 2, the datasource scope with span
  // 1, and one without a scope for span 3.
  ASSERT_EQ(resource_spans.scope_spans_size(), 3);
  EXPECT_EQ(resource_spans.scope_spans(0).scope().name(), "quarnix-datasource/grpc");
  ASSERT_EQ(resource_spans.scope_spans(0).spans_size(), 2);
  // The long span is second in its group, and its long event follows the one copied from the root.
  EXPECT_EQ(resource_spans.scope_spans(0).spans(1).events(1).name().size(), 20000u);
  EXPECT_EQ(resource_spans.scope_spans(1).scope().name(), "quarnix-datasource");
  EXPECT_FALSE(resource_spans.scope_spans(2).has_scope());
  EXPECT_EQ(HexId(resource_spans.scope_spans(2).spans(0).span_id()), "3333333333333333");

  // The buffer is reused: a second request replaces the first.
  EncodeExportRequest(kResource, std::span(encoded).first(1), ours);
  // Bytes left over from the first, much larger request would break the parse or show up as
  // further scopes.
  ASSERT_TRUE(parsed.ParseFromString(ours));
  EXPECT_EQ(parsed.resource_spans(0).scope_spans_size(), 1);
}

TEST(OtlpExporter, AnIndependentDecoderReadsWhatWeSend) {
  FakeCollector collector;
  auto exporter = OtlpExporter::New({collector.address(), {}, false, 10s}, kResource).value();
  ASSERT_TRUE(exporter->Export(Encoded(SampleBatch()), std::chrono::steady_clock::now() + 10s).ok());
  // Takes the request as it arrived, so neither our writer nor the generated C++ classes take part
  // in the decoding.
  const std::string decoded = testing::RunOtlpOracle(collector.RawRequests().at(0));
  ASSERT_FALSE(decoded.empty());
  // The oracle prints protobufjs's JSON form (IDs as hex, 64-bit numbers as
  // text, enums by name).
  for (const char* part :
       {R"("key":"service.name","value":{"stringValue":"quarnix-datasource"})",
        R"("scope":{"name":"quarnix-datasource/grpc","version":"1.0.0"})",
        R"("traceId":"4bf92f3577b34da6a3ce929d0e0e4736")", R"("spanId":"00f067aa0ba902b7")",
        R"("parentSpanId":"1111111111111111")", R"("traceState":"a=1")", R"("flags":769)",
        R"("name":"pluginv2.Data/QueryData")", R"("kind":"SPAN_KIND_SERVER")",
        R"("startTimeUnixNano":"1700000000123456789")", R"("endTimeUnixNano":"1700000000223456789")",
        R"("key":"rpc.grpc.status_code","value":{"intValue":"0"})", R"("droppedAttributesCount":3)",
        R"("timeUnixNano":"1700000000123456790","name":"message")", R"("droppedEventsCount":4)",
        R"("key":"org_id","value":{"intValue":"-7"})", R"("key":"ok","value":{"boolValue":true})",
        R"("key":"ratio","value":{"doubleValue":0.5})", R"("status":{"message":"boom","code":"STATUS_CODE_ERROR"})"}) {
    // Flags 769 is the 0x301 of the collector test in decimal. Parts that span several keys also
    // fix that those fields stand side by side.
    EXPECT_THAT(decoded, HasSubstr(part));
  }
}

TEST(OtlpExporter, ReportsTheCollectorsRefusalAndAnUnreachableCollector) {
  FakeCollector collector;
  auto exporter = OtlpExporter::New({collector.address(), {}, false, 10s}, kResource).value();
  collector.RejectSpans(2, "too old");
  // The call itself succeeds here; the error comes from the partial success in the response.
  const Error partly = exporter->Export(Encoded(SampleBatch()), std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(partly.message(), "the collector rejected 2 spans: too old");

  collector.FailWith(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down"));
  const Error refused = exporter->Export(Encoded(SampleBatch()), std::chrono::steady_clock::now() + 10s);
  // A failed call gives the name of the status code, then the collector's own message.
  EXPECT_EQ(refused.message(), "ResourceExhausted: slow down");

  // Port 1 on the loopback: nothing listens there.
  auto down = OtlpExporter::New({"127.0.0.1:1", {}, false, 10s}, kResource).value();
  const Error error = down->Export(Encoded(SampleBatch()), std::chrono::steady_clock::now() + 10s);
  // Just the code's name is compared, since the rest of the text comes from gRPC and depends on
  // how connecting failed.
  EXPECT_THAT(error.message(), ::testing::StartsWith("Unavailable: "));

  // After the cancel the answer changes from Unavailable to the exporter's own message, which
  // shows that no call is tried any more.
  down->Cancel();
  EXPECT_EQ(down->Export(Encoded(SampleBatch()), std::chrono::steady_clock::now() + 10s).message(),
            "the exporter was shut down");
}

TEST(OtlpExporter, TheAddressMustBeHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost:4317", ""},
      {"127.0.0.1:4317", ""},
      {"[::1]:4317", ""},
      {"otel-collector.monitoring.svc:55680", ""},
      {"localhost", R"(collector address "localhost" is not host:port)"},
      {"localhost:", R"(collector address "localhost:" has an invalid port)"},
      {"localhost:0", R"(collector address "localhost:0" has an invalid port)"},
      {"localhost:65536", R"(collector address "localhost:65536" has an invalid port)"},
      {"localhost:+43", R"(collector address "localhost:+43" has an invalid port)"},
      {"http://localhost:4317", R"(collector address "http://localhost:4317" has an invalid host)"},
      {":4317", R"(collector address ":4317" has an invalid host)"},
      {"[::1]", R"(collector address "[::1]" is not host:port)"},
      {"[zz]:1", R"(collector address "[zz]:1" has an invalid IPv6 host)"},
  };
  for (const auto& [address, message] : cases) {
    EXPECT_EQ(CheckCollectorAddress(address).message(), message) << address;
  }
}

}  // namespace
}  // namespace quarnix::tracing
