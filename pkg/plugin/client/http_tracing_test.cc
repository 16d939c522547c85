// The span of each search request and the trace headers it carries, against
// a stand-in service and a collector inside the test.
#include "pkg/plugin/client/http_tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "diagnostics/tracing/testing/scoped_tracing.h"
#include "pkg/plugin/client/quarn_client.h"
#include "pkg/plugin/client/testing/stand_in_server.h"

namespace quarnix {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using tracing::testing::AttributeText;
using tracing::testing::FakeCollector;
using tracing::testing::HexId;
using tracing::testing::ReceivedSpan;
using tracing::testing::ScopedTracing;

// The smallest answer these tests use for a successful search; its size is also the expected
// "http.content_length".
constexpr std::string_view kAnswer = R"({"object":{"metadata":[],"d":[]}})";

// The client appends "/query" to its base URL, so the base's path picks the reply: "/moved" is
// redirected once and then answered with 200, "/broken" gets a 500.
Reply Answer(const RecordedRequest& request) {
  if (request.target == "/moved/query") return Reply::Http(307, "", "Location: /query\r\n");
  if (request.target == "/broken/query") return Reply::Http(500, "broken");
  return Reply::Http(200, kAnswer, "Content-Type: application/json\r\n");
}

std::unique_ptr<QuarnClient> Client(const std::string& base) {
  Result<std::unique_ptr<QuarnClient>> client = NewQuarnClient(base, "tok", "", 10);
  EXPECT_TRUE(client.ok());
  return std::move(*client);
}

Result<QueryResponse> Search(const QuarnClient& client) {
  return client.SearchRequest(NewSearchRequest(1000, 2000, "from t select a", ""));
}

std::vector<std::string> EventNames(const ReceivedSpan& span) {
  std::vector<std::string> names;
  uint64_t last = 0;
  for (const auto& event : span.span.events()) {
    names.push_back(event.name());
    // Equal times are allowed, since the header and send events share one instant; only a step
    // backwards fails.
    EXPECT_GE(event.time_unix_nano(), last) << event.name();
    last = event.time_unix_nano();
  }
  return names;
}

std::vector<ReceivedSpan> OutgoingSpans(const FakeCollector& collector) {
  std::vector<ReceivedSpan> spans;
  for (ReceivedSpan& span : collector.Spans()) {
    // Keeps the collector's order, which lets the tests pair spans[i] with the i-th request.
    if (span.span.name() == http_internal::kOutgoingSpanName) spans.push_back(std::move(span));
  }
  return spans;
}

TEST(HttpTracing, EachSearchIsARootClientSpanWhoseContextTheServiceReceives) {
  FakeCollector collector;
  // Declared after the collector and before the client, here and in the tests below, so that
  // tracing is on for every request and is torn down before the collector.
  ScopedTracing tracing(collector);
  StandInServer service(Answer);
  auto client = Client(service.Url());
  ASSERT_TRUE(Search(*client).ok());
  ASSERT_TRUE(Search(*client).ok());  // on the same connection
  // Both spans have ended by now, since End runs before Search returns; they are flushed before
  // the collector is read.
  tracing.Flush();

  const std::vector<ReceivedSpan> spans = OutgoingSpans(collector);
  ASSERT_EQ(spans.size(), 2u);
  const ReceivedSpan& first = spans[0];
  EXPECT_EQ(first.scope_name, "quarnix-datasource");
  EXPECT_EQ(first.span.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
  EXPECT_TRUE(first.span.parent_span_id().empty());
  EXPECT_NE(first.span.trace_id(), spans[1].span.trace_id());  // every search starts a trace
  EXPECT_EQ(AttributeText(first.span, "http.url"), service.Url() + "/query");
  EXPECT_EQ(AttributeText(first.span, "http.method"), "POST");
  EXPECT_EQ(AttributeText(first.span, "http.status_code"), "200");
  EXPECT_EQ(AttributeText(first.span, "http.content_length"), std::to_string(kAnswer.size()));
  // RequestSpan::End does not set this attribute; the test pins that the span carries its own id
  // under it.
  EXPECT_EQ(AttributeText(first.span, "pyroscope.profile.id"), HexId(first.span.span_id()));
  // End sets a status only after a transport failure or for codes from 400, so a 200 leaves it
  // unset.
  EXPECT_FALSE(first.span.has_status());
  const std::string connect = StrCat("http.connect.127.0.0.1:", service.port());
  // The service's URL holds an IP address, so no lookup events stand between the start and the
  // connect events.
  EXPECT_THAT(EventNames(first),
              ElementsAre("http.getconn.start", connect + ".start", connect + ".done", "http.getconn.done",
                          "http.headers.start", "http.headers.done", "http.send.start", "http.send.done",
                          "http.receive.start", "http.receive.done"));
  // Index 3 is "http.getconn.done", after its start and the two connect events. On the reused
  // connection both connect events are gone, which moves it to index 1.
  EXPECT_EQ(AttributeText(first.span.events(3), "http.conn.reused"), "false");
  EXPECT_THAT(EventNames(spans[1]),
              ElementsAre("http.getconn.start", "http.getconn.done", "http.headers.start", "http.headers.done",
                          "http.send.start", "http.send.done", "http.receive.start", "http.receive.done"));
  EXPECT_EQ(AttributeText(spans[1].span.events(1), "http.conn.reused"), "true");

  const std::vector<RecordedRequest> requests = service.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The last field holds the trace flags: "01" for a sampled span, "00" for one that is not.
    EXPECT_EQ(requests[i].Header("traceparent"),
              StrCat("00-", HexId(spans[i].span.trace_id()), "-", HexId(spans[i].span.span_id()), "-01"));
  }
  // The trace header stands before Accept-Encoding, after the fixed ones.
  EXPECT_THAT(requests[1].HeaderNames(), ElementsAre("Host", "User-Agent", "Content-Length", "Authorization",
                                                     "Content-Type", "Traceparent", "Accept-Encoding"));
}

TEST(HttpTracing, AHostNameIsLookedUpAndARedirectIsARequestOfItsOwn) {
  FakeCollector collector;
  ScopedTracing tracing(collector);
  StandInServer service(Answer);
  // "localhost" is no IP literal, so the lookup events appear. The first request goes to
  // "/moved/query" and the 307 leads the second to "/query".
  auto client = Client(service.Url("localhost") + "/moved");
  ASSERT_TRUE(Search(*client).ok());
  tracing.Flush();
  const std::vector<ReceivedSpan> spans = OutgoingSpans(collector);
  ASSERT_EQ(spans.size(), 2u);
  // A followed redirect is an answer like any other to its span, not a failure.
  EXPECT_EQ(AttributeText(spans[0].span, "http.status_code"), "307");
  EXPECT_EQ(AttributeText(spans[0].span, "http.url"), service.Url("localhost") + "/moved/query");
  EXPECT_EQ(AttributeText(spans[1].span, "http.url"), service.Url("localhost") + "/query");
  // A 307 keeps the POST and its body; after a 303 the second span would say GET.
  EXPECT_EQ(AttributeText(spans[1].span, "http.method"), "POST");
  const std::vector<std::string> events = EventNames(spans[0]);
  // Guards the two index reads below. The full list is not compared, because "localhost" may
  // resolve to an IPv4 or an IPv6 address and the connect events carry it in their names.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1], "http.dns.start");
  EXPECT_EQ(events[2], "http.dns.done");
  EXPECT_NE(spans[0].span.trace_id(), spans[1].span.trace_id());
  const std::vector<RecordedRequest> requests = service.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each hop calls RequestSpan::Start anew, so the header is not carried over from the first
  // request.
  EXPECT_NE(requests[0].Header("traceparent"), requests[1].Header("traceparent"));
}

TEST(HttpTracing, FailuresMarkTheSpan) {
  FakeCollector collector;
  ScopedTracing tracing(collector);
  StandInServer service(Answer);
  // An answer did arrive here, so the error comes from the status code alone; the next search gets
  // no answer at all.
  EXPECT_FALSE(Search(*Client(service.Url() + "/broken")).ok());
  // The test counts on nothing listening on port 1, so that the connection is refused at once.
  EXPECT_FALSE(Search(*Client("http://127.0.0.1:1/")).ok());
  tracing.Flush();
  const std::vector<ReceivedSpan> spans = OutgoingSpans(collector);
  ASSERT_EQ(spans.size(), 2u);

  const ReceivedSpan& answered = spans[0];
  EXPECT_EQ(AttributeText(answered.span, "http.status_code"), "500");
  EXPECT_EQ(answered.span.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(answered.span.status().message(), "error with HTTP status code 500");

  const ReceivedSpan& refused = spans[1];
  EXPECT_EQ(AttributeText(refused.span, "http.url"), "http://127.0.0.1:1/query");
  // Without an answer End never sets the attribute, and AttributeText yields an empty text for it.
  EXPECT_EQ(AttributeText(refused.span, "http.status_code"), "");
  EXPECT_EQ(refused.span.status().message(), "request failed");
  // CURLE_COULDNT_CONNECT selects the connect phase, which ends in an error together with getconn,
  // and the request events are skipped. RecordError then adds "exception" as the last event, at
  // index 4.
  EXPECT_THAT(EventNames(refused), ElementsAre("http.getconn.start", "http.connect.127.0.0.1:1.start",
                                               "http.connect.127.0.0.1:1.error", "http.getconn.error", "exception"));
  // Only the start is compared, because the rest is the system's own text for the error.
  EXPECT_THAT(AttributeText(refused.span.events(4), "exception.message"),
              StartsWith(R"(Post "http://127.0.0.1:1/query": dial tcp 127.0.0.1:1: )"));
  // Both events take their text from the same Error.
  EXPECT_EQ(AttributeText(refused.span.events(2), "error"), AttributeText(refused.span.events(4), "exception.message"));
}

TEST(HttpTracing, TheHeadersFollowThePropagationList) {
  struct Case {
    std::string propagation;
    std::vector<std::string> trace_headers;
  };
  const std::vector<Case> cases = {
      {"", {"Traceparent"}},  // W3C baggage too, but a new trace has none
      {"w3c", {"Traceparent"}},
      {"jaeger", {"Uber-Trace-Id"}},
      {"jaeger,w3c", {"Uber-Trace-Id", "Traceparent"}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so at(0) below is this case's own request and span.
    FakeCollector collector;
    ScopedTracing tracing(collector, tracing::AlwaysOnSampler(), c.propagation);
    StandInServer service(Answer);
    ASSERT_TRUE(Search(*Client(service.Url())).ok());
    tracing.Flush();
    const std::vector<std::string> names = service.Requests().at(0).HeaderNames();
    std::vector<std::string> expected = {"Host", "User-Agent", "Content-Length", "Authorization", "Content-Type"};
    // The trace headers stand in the order of the propagation list: "jaeger,w3c" puts
    // Uber-Trace-Id before Traceparent.
    expected.insert(expected.end(), c.trace_headers.begin(), c.trace_headers.end());
    expected.push_back("Accept-Encoding");
    EXPECT_THAT(names, ElementsAreArray(expected)) << c.propagation;
    const ReceivedSpan span = OutgoingSpans(collector).at(0);
    if (c.propagation.find("jaeger") != std::string::npos) {
      // The third field, the parent span's id, is 0 because the span is a root; the final 1 marks
      // it as sampled.
      EXPECT_EQ(service.Requests().at(0).Header("uber-trace-id"),
                StrCat(HexId(span.span.trace_id()), ":", HexId(span.span.span_id()), ":0:1"));
    }
  }
}

TEST(HttpTracing, AnUnsampledSearchCarriesItsContextAndExportsNothing) {
  FakeCollector collector;
  // The sampler drops the span, yet Start still returns one and injects its context, so the
  // service can see the decision.
  ScopedTracing tracing(collector, tracing::AlwaysOffSampler());
  StandInServer service(Answer);
  ASSERT_TRUE(Search(*Client(service.Url())).ok());
  tracing.Flush();
  EXPECT_TRUE(collector.Spans().empty());
  EXPECT_THAT(service.Requests().at(0).Header("traceparent"), ::testing::EndsWith("-00"));
}

TEST(HttpTracing, WithTracingOffNoTraceHeaderIsSent) {
  // No ScopedTracing here, so Start finds no global tracing and the transport passes an empty list
  // of trace headers. This needs the earlier tests to have left tracing off.
  StandInServer service(Answer);
  ASSERT_TRUE(Search(*Client(service.Url())).ok());
  EXPECT_THAT(service.Requests().at(0).HeaderNames(),
              ElementsAre("Host", "User-Agent", "Content-Length", "Authorization", "Content-Type", "Accept-Encoding"));
  EXPECT_FALSE(http_internal::RequestSpan::Start().has_value());
}

}  // namespace
}  // namespace quarnix
