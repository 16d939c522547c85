/*
 * Checks the propagators through an in-memory carrier, mostly with tables of header values and the
 * context or headers expected from them. Extraction tests start from an empty context, so whatever
 * is found there came from the headers. Injection tests look at the carrier's map afterwards, and
 * the NewPropagator tests tell formats apart by the header names written and by differing trace
 * IDs.
 */
#include "diagnostics/tracing/propagation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"

namespace quarnix::tracing {
namespace {

// Headers in a map; keys compared in lower case.
class MapCarrier final : public HeaderCarrier {
 public:
  MapCarrier() = default;
  // Stores the names as given, while Get looks up the lower-case form, so tests have to pass
  // lower-case names here.
  MapCarrier(std::initializer_list<std::pair<const std::string, std::string>> headers) : headers(headers) {}
  std::string_view Get(std::string_view key) const override {
    auto it = headers.find(AsciiLower(key));
    // The view points into the map's string and holds only until that entry is changed or removed.
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
  }
  void Set(std::string_view key, std::string value) override { headers[AsciiLower(key)] = std::move(value); }

  std::map<std::string, std::string> headers;
};

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

// Starts from a default context, so a header that is refused shows up as an invalid span or an
// empty baggage list.
PropagatedContext Extract(const Propagator& propagator, const MapCarrier& carrier) {
  PropagatedContext context;
  propagator.Extract(carrier, context);
  return context;
}

TEST(W3cTraceContext, ReadsOnlyWellFormedTraceparents) {
  struct Case {
    std::string header;
    bool valid;
    bool sampled;
  };
  // The middle part shared by most cases, 32 + 1 + 16 = 49 characters; a version with its dash and
  // a dash with two flag digits bring it to 55.
  const std::string ids = StrCat(kTrace, "-", kSpan);
  const std::vector<Case> cases = {
      {StrCat("00-", ids, "-01"), true, true},
      {StrCat("00-", ids, "-00"), true, false},
      {StrCat("00-", ids, "-03"), true, true},         // unknown flag bits ignored
      {StrCat(" 00-", ids, "-01\t"), true, true},      // surrounding blanks
      {StrCat("01-", ids, "-01-future"), true, true},  // a later version may add fields
      {StrCat("01-", ids, "-01"), true, true},
      {StrCat("00-", ids, "-01-extra"), false, false},  // version 00 has no more fields
      {StrCat("01-", ids, "-01x"), false, false},
      {StrCat("ff-", ids, "-01"), false, false},
      {StrCat("00-", AsciiLower("4BF92F3577B34DA6A3CE929D0E0E4736"), "-", kSpan, "-01"), true, true},
      {StrCat("00-4BF92F3577B34DA6A3CE929D0E0E4736-", kSpan, "-01"), false, false},  // upper case
      {StrCat("00-00000000000000000000000000000000-", kSpan, "-01"), false, false},
      {StrCat("00-", kTrace, "-0000000000000000-01"), false, false},
      {StrCat("00-", ids, "-1"), false, false},
      {"", false, false},
      {"garbage", false, false},
  };
  const auto propagator = W3cTraceContextPropagator();
  for (const Case& c : cases) {
    const PropagatedContext context = Extract(*propagator, {{"traceparent", c.header}});
    EXPECT_EQ(context.span.IsValid(), c.valid) << c.header;
    // A refused header leaves the default context, so there are no IDs to compare.
    if (!c.valid) continue;
    EXPECT_EQ(context.span.trace_id.Hex(), kTrace) << c.header;
    EXPECT_EQ(context.span.span_id.Hex(), kSpan) << c.header;
    EXPECT_EQ(context.span.sampled(), c.sampled) << c.header;
    EXPECT_TRUE(context.span.remote);
  }
}

// The traceparent is valid in all cases, because the tracestate is ignored without one; an empty
// result therefore comes from the tracestate itself. The kept form is joined with bare commas,
// without the blanks and empty members of the input.
TEST(W3cTraceContext, KeepsAValidTracestateAndDropsAnInvalidOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"congo=t61rcWkgMzE, rojo=00f067aa0ba902b7", "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"},
      {"tenant@vendor=x,,a-b*c/d_e=1", "tenant@vendor=x,a-b*c/d_e=1"},
      {"Upper=1", ""},                // keys are lower case
      {"a=1,a=2", ""},                // a key repeats
      {"a=has,comma", ""},            // "comma" is no member
      {"a=trailing ", "a=trailing"},  // blanks around members are not part of them
      {"a=", ""},
      {"", ""},
  };
  const auto propagator = W3cTraceContextPropagator();
  for (const auto& [header, kept] : cases) {
    const PropagatedContext context =
        Extract(*propagator, {{"traceparent", StrCat("00-", kTrace, "-", kSpan, "-01")}, {"tracestate", header}});
    EXPECT_EQ(context.span.trace_state, kept) << header;
  }
  std::string many;
  // Builds k0=v to k32=v, 33 valid members with distinct keys, so the limit of 32 is the only
  // reason left to drop them.
  for (int i = 0; i < 33; ++i) StrAppend(many, i == 0 ? "" : ",", "k", i, "=v");
  EXPECT_EQ(Extract(*propagator, {{"traceparent", StrCat("00-", kTrace, "-", kSpan, "-01")}, {"tracestate", many}})
                .span.trace_state,
            "");
}

TEST(W3cTraceContext, WritesTraceparentAndTracestateWhenThereIsOne) {
  PropagatedContext context;
  context.span.trace_id = *TraceId::FromHex(kTrace);
  context.span.span_id = *SpanId::FromHex(kSpan);
  context.span.flags = kSampledFlag;
  MapCarrier carrier;
  W3cTraceContextPropagator()->Inject(context, carrier);
  // Comparing the whole map also proves that no tracestate is written when the context has none.
  EXPECT_EQ(carrier.headers,
            (std::map<std::string, std::string>{{"traceparent", StrCat("00-", kTrace, "-", kSpan, "-01")}}));
  context.span.flags = 0;
  context.span.trace_state = "a=1";
  // Uses the same carrier again: the new traceparent must replace the one ending in 01.
  W3cTraceContextPropagator()->Inject(context, carrier);
  EXPECT_EQ(carrier.headers["traceparent"], StrCat("00-", kTrace, "-", kSpan, "-00"));
  EXPECT_EQ(carrier.headers["tracestate"], "a=1");

  MapCarrier none;
  // A default context has no valid IDs, so not even a traceparent may appear.
  W3cTraceContextPropagator()->Inject(PropagatedContext{}, none);
  EXPECT_TRUE(none.headers.empty());
}

TEST(W3cBaggage, ReadsAndWritesMembersWithPercentEncoding) {
  const auto propagator = W3cBaggagePropagator();
  // The second member has blanks before the key, around the equal sign and before the semicolon,
  // none of which may end up in the key or value. The blank written as %20 does belong to the
  // value.
  const PropagatedContext context =
      Extract(*propagator, {{"baggage", "userId=alice, serverNode = DF%2028 ;prop=1,isProduction=false"}});
  ASSERT_EQ(context.baggage.size(), 3u);
  EXPECT_EQ(context.baggage[0].key, "userId");
  EXPECT_EQ(context.baggage[0].value, "alice");
  EXPECT_EQ(context.baggage[1].key, "serverNode");
  EXPECT_EQ(context.baggage[1].value, "DF 28");
  EXPECT_EQ(context.baggage[1].properties, "prop=1");

  MapCarrier carrier;
  propagator->Inject(context, carrier);
  // Not the input again: the optional blanks are gone, while the one inside the value is escaped
  // once more.
  EXPECT_EQ(carrier.headers["baggage"], "userId=alice,serverNode=DF%2028;prop=1,isProduction=false");

  // In turn: no equal sign, an empty key, a quote in the value, a broken percent escape and a
  // blank inside the key.
  for (const char* invalid : {"novalue", "=x", "a=b\"c", "a=%zz", "a b=c"}) {
    EXPECT_TRUE(Extract(*propagator, {{"baggage", invalid}}).baggage.empty()) << invalid;
  }
  MapCarrier empty;
  propagator->Inject(PropagatedContext{}, empty);
  EXPECT_TRUE(empty.headers.empty());
}

TEST(Jaeger, ReadsShortAndEncodedIdsAndWritesFullOnes) {
  struct Case {
    std::string header;
    std::string trace;  // empty: invalid
    std::string span;
    bool sampled;
  };
  // The IDs cover both ways of being short: "abc" is padded to 32 digits and "def" to 16. In the
  // third case even the colons are encoded, so it parses only if decoding comes before splitting.
  // The refused ones have three parts instead of four, a zero trace ID, a trace ID one digit too
  // long, and flags that are not hexadecimal.
  const std::vector<Case> cases = {
      {StrCat(kTrace, ":", kSpan, ":0:1"), std::string(kTrace), std::string(kSpan), true},
      {"abc:def:0:0", "00000000000000000000000000000abc", "0000000000000def", false},
      {"a3ce929d0e0e4736%3A0ba902b7%3A0%3A1", "0000000000000000a3ce929d0e0e4736", "000000000ba902b7", true},
      {StrCat(kTrace, ":", kSpan, ":0:2"), std::string(kTrace), std::string(kSpan), true},  // debug
      {StrCat(kTrace, ":", kSpan, ":1"), "", "", false},
      {StrCat("0:", kSpan, ":0:1"), "", "", false},
      {StrCat(kTrace, "0:", kSpan, ":0:1"), "", "", false},  // 33 digits
      {StrCat(kTrace, ":", kSpan, ":0:zz"), "", "", false},
  };
  const auto propagator = JaegerPropagator();
  for (const Case& c : cases) {
    const PropagatedContext context = Extract(*propagator, {{"uber-trace-id", c.header}});
    // An empty `trace` marks a case that must be refused, so validity is expected exactly when it
    // is filled.
    ASSERT_EQ(context.span.IsValid(), !c.trace.empty()) << c.header;
    if (c.trace.empty()) continue;
    EXPECT_EQ(context.span.trace_id.Hex(), c.trace) << c.header;
    EXPECT_EQ(context.span.span_id.Hex(), c.span) << c.header;
    EXPECT_EQ(context.span.sampled(), c.sampled) << c.header;
  }

  PropagatedContext context;
  context.span.trace_id = *TraceId::FromHex(kTrace);
  context.span.span_id = *SpanId::FromHex(kSpan);
  context.span.flags = kSampledFlag;
  MapCarrier carrier;
  propagator->Inject(context, carrier);
  // The parent field is written as 0 and the sampled flag as 1, with both IDs at full length.
  EXPECT_EQ(carrier.headers,
            (std::map<std::string, std::string>{{"uber-trace-id", StrCat(kTrace, ":", kSpan, ":0:1")}}));
}

// Finds out which formats a list produced by injecting and looking at the header names. Order does
// not show here, as the map sorts the names; the test of the winning format covers it.
TEST(NewPropagator, BuildsTheFormatsOfTheListInOrder) {
  struct Case {
    std::string list;
    std::vector<std::string> written;  // header names, sorted
  };
  const std::vector<Case> cases = {
      {"", {"baggage", "traceparent"}},
      {",,", {"baggage", "traceparent"}},
      {"w3c", {"traceparent"}},
      {"jaeger", {"uber-trace-id"}},
      {"jaeger,w3c", {"traceparent", "uber-trace-id"}},
      {",w3c,,jaeger,", {"traceparent", "uber-trace-id"}},
  };
  PropagatedContext context;
  context.span.trace_id = *TraceId::FromHex(kTrace);
  context.span.span_id = *SpanId::FromHex(kSpan);
  // Needed for the default list: without a member the baggage propagator writes no header and
  // could not be seen.
  context.baggage.push_back({"k", "v", ""});
  for (const Case& c : cases) {
    Result<std::unique_ptr<Propagator>> propagator = NewPropagator(c.list);
    // Has to stop the test on failure, because the result is dereferenced below.
    ASSERT_TRUE(propagator.ok()) << c.list << ": " << propagator.error().message();
    MapCarrier carrier;
    (*propagator)->Inject(context, carrier);
    std::vector<std::string> names;
    for (const auto& [name, value] : carrier.headers) names.push_back(name);
    EXPECT_EQ(names, c.written) << c.list;
  }
}

// One bad entry fails the whole list, even after a good one. In "w3c, jaeger" the blank after the
// comma is part of the entry, and the quotes in the message make it visible.
TEST(NewPropagator, RefusesAnyOtherEntryQuotingIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"w3c, jaeger", R"(unsupported OpenTelemetry propagator: " jaeger")"},
      {"W3C", R"(unsupported OpenTelemetry propagator: "W3C")"},
      {"b3", R"(unsupported OpenTelemetry propagator: "b3")"},
  };
  for (const auto& [list, message] : cases) {
    Result<std::unique_ptr<Propagator>> propagator = NewPropagator(list);
    ASSERT_FALSE(propagator.ok()) << list;
    EXPECT_EQ(propagator.error().message(), message);
  }
}

TEST(NewPropagator, ALaterFormatThatFindsAContextWins) {
  // Differs from kTrace, while the span ID is the same in both headers, so the trace ID alone
  // tells which format won.
  const std::string other_trace = "11111111111111111111111111111111";
  const MapCarrier carrier = {{"uber-trace-id", StrCat(other_trace, ":", kSpan, ":0:0")},
                              {"traceparent", StrCat("00-", kTrace, "-", kSpan, "-01")}};
  // The two stars unwrap the result and then the pointer. The temporary propagator lives until the
  // end of the statement, long enough for Extract to use it.
  EXPECT_EQ(Extract(**NewPropagator("jaeger,w3c"), carrier).span.trace_id.Hex(), kTrace);
  EXPECT_EQ(Extract(**NewPropagator("w3c,jaeger"), carrier).span.trace_id.Hex(), other_trace);
  // A format that finds nothing leaves the earlier one's context.
  const MapCarrier only_w3c = {{"traceparent", StrCat("00-", kTrace, "-", kSpan, "-01")}};
  EXPECT_EQ(Extract(**NewPropagator("w3c,jaeger"), only_w3c).span.trace_id.Hex(), kTrace);
}

}  // namespace
}  // namespace quarnix::tracing
