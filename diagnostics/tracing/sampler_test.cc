/*
 * Checks each sampling rule directly, then the remote sampler against a fake endpoint. Rate tests
 * move a TestClock by hand, so their token counts are exact and need no sleeping. The polling test
 * uses a real thread and short intervals, and waits with Eventually for each change to show.
 */
#include "diagnostics/tracing/sampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/eventually.h"
#include "diagnostics/testing/log_capture.h"
#include "diagnostics/tracing/remote_sampler.h"
#include "diagnostics/tracing/testing/fake_collector.h"
#include "diagnostics/tracing/tracing.h"

namespace quarnix::tracing {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says.
struct TestClock {
  RateLimitingSampler::Clock::time_point now{};
  RateLimitingSampler::NowFunction Function() {
    // Captures this, so the clock must outlive the samplers that use it and must not be moved.
    return [this] { return now; };
  }
};

// Draws a new trace ID per call, so repeated calls are separate decisions for the ratio rule.
bool Sample(Sampler& sampler, std::string_view name = "op", const SpanContext* parent = nullptr) {
  const TraceId trace = NewTraceId();
  return sampler.ShouldSample({parent, trace, name, SpanKind::kServer});
}

// A trace ID whose last 8 bytes are `tail`.
TraceId WithTail(uint64_t tail) {
  TraceId id;
  id.bytes[0] = 1;
  // Writes the lowest byte last, matching the big-endian reading in TraceIdRatioSamples.
  for (int i = 15; i >= 8; --i) {
    id.bytes[i] = static_cast<uint8_t>(tail & 0xff);
    tail >>= 8;
  }
  return id;
}

// An empty type behaves like "const". Values beyond the range count as its ends (2 samples all, -3
// none), while those strictly between 0 and 1, and NaN, are refused. Type names are
// case-sensitive.
TEST(RootSampler, ConstSamplesAllOrNoneAndRefusesOtherParameters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string type;
    double param;
    std::string error;  // empty: all (param >= 1) or none
  };
  const std::vector<Case> cases = {
      {"const", 1, ""},
      {"", 2, ""},
      {"const", 0, ""},
      {"", -3, ""},
      {"const", 0.5, "invalid Param for const SamplerType - must be 0 or 1: 0.500000"},
      {"", nan, "invalid Param for const SamplerType - must be 0 or 1: NaN"},
      {"Const", 1, "invalid SamplerType type: Const"},
      {"ratelimiting", 1, "invalid SamplerType type: ratelimiting"},
  };
  for (const Case& c : cases) {
    TracingConfig config;
    config.sampler_type = c.type;
    config.sampler_param = c.param;
    Result<std::shared_ptr<Sampler>> sampler = NewRootSampler(config);
    if (!c.error.empty()) {
      ASSERT_FALSE(sampler.ok()) << c.type << " " << c.param;
      EXPECT_EQ(sampler.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(sampler.ok()) << sampler.error().message();
    // Repeated with new trace IDs, so a sampler that decides by ID would hardly pass by chance.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Sample(**sampler), c.param >= 1) << c.type << " " << c.param;
  }
}

TEST(TraceIdRatio, ComparesTheIdsTailWithTheRatio) {
  // ratio 0.5: the bound is 2^62 on the tail shifted right by one.
  EXPECT_TRUE(TraceIdRatioSamples(WithTail(0), 0.5));
  // The largest tail still sampled: shifted right it is 2^62 - 1, just below the bound.
  EXPECT_TRUE(TraceIdRatioSamples(WithTail((uint64_t{1} << 63) - 1), 0.5));
  // One more gives exactly 2^62, which is not below the bound.
  EXPECT_FALSE(TraceIdRatioSamples(WithTail(uint64_t{1} << 63), 0.5));
  EXPECT_FALSE(TraceIdRatioSamples(WithTail(~uint64_t{0}), 0.5));
  EXPECT_TRUE(TraceIdRatioSamples(WithTail(~uint64_t{0}), 1));
  EXPECT_FALSE(TraceIdRatioSamples(WithTail(0), 0));
  EXPECT_FALSE(TraceIdRatioSamples(WithTail(0), -1));
  EXPECT_FALSE(TraceIdRatioSamples(WithTail(0), std::numeric_limits<double>::quiet_NaN()));

  TracingConfig config;
  config.sampler_type = "probabilistic";
  config.sampler_param = 0.25;
  std::shared_ptr<Sampler> sampler = *NewRootSampler(config);
  int sampled = 0;
  for (int i = 0; i < 4000; ++i) sampled += Sample(*sampler) ? 1 : 0;
  // About 4000 * 0.25 = 1000 are expected, with a standard deviation near 27, so the margin of 200
  // makes a chance failure very unlikely.
  EXPECT_GT(sampled, 800);
  EXPECT_LT(sampled, 1200);
}

TEST(RateLimiting, StartsFullAndRefillsAtTheRate) {
  TestClock clock;
  RateLimitingSampler half(0.5, clock.Function());
  EXPECT_EQ(half.Description(), "RateLimitingSampler{0.5}");
  EXPECT_TRUE(Sample(half));  // the bucket starts with max(0.5, 1) = 1 token
  EXPECT_FALSE(Sample(half));
  // One second at 0.5 per second adds half a token. The refused attempt keeps that half, and the
  // next second completes it.
  clock.now += 1s;
  EXPECT_FALSE(Sample(half));  // half a token
  clock.now += 1s;
  EXPECT_TRUE(Sample(half));
  EXPECT_FALSE(Sample(half));

  RateLimitingSampler two(2, clock.Function());
  EXPECT_EQ(two.Description(), "RateLimitingSampler{2}");
  EXPECT_TRUE(Sample(two));
  EXPECT_TRUE(Sample(two));
  EXPECT_FALSE(Sample(two));
  // 2 * 0.5 s = 1 token, enough for one sample.
  clock.now += 500ms;
  EXPECT_TRUE(Sample(two));
  EXPECT_FALSE(Sample(two));
  // An hour would bring 7200 tokens without the cap.
  clock.now += 1h;  // the bucket holds at most 2
  EXPECT_TRUE(Sample(two));
  EXPECT_TRUE(Sample(two));
  EXPECT_FALSE(Sample(two));
}

// In both cases with a parent the root sampler would decide the opposite, so the result can only
// come from the parent's flag.
TEST(ParentBased, FollowsTheParentAndAsksTheRootSamplerOnlyForRoots) {
  auto sampler = ParentBasedSampler(AlwaysOffSampler());
  SpanContext parent;
  parent.trace_id = NewTraceId();
  parent.span_id = NewSpanId();
  parent.flags = kSampledFlag;
  EXPECT_TRUE(Sample(*sampler, "op", &parent));
  parent.flags = 0;
  EXPECT_FALSE(
      ParentBasedSampler(AlwaysOnSampler())->ShouldSample({&parent, parent.trace_id, "op", SpanKind::kServer}));
  EXPECT_FALSE(Sample(*sampler));
  EXPECT_TRUE(Sample(*ParentBasedSampler(AlwaysOnSampler())));
}

TEST(RemoteStrategy, ReadsTheThreeKindsOfStrategy) {
  TestClock clock;
  struct Case {
    std::string json;
    std::string description;  // empty: refused
  };
  // The accepted cases cover both spellings of strategyType, its absence, and operationSampling
  // taking precedence over it. The refused ones lack the rate, name an unknown type, lack an
  // operation name, are no object, or are no JSON.
  const std::vector<Case> cases = {
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.25}})", "TraceIDRatioBased{0.25}"},
      {R"({"strategyType":0,"probabilisticSampling":{"samplingRate":1}})", "TraceIDRatioBased{1}"},
      {R"({"probabilisticSampling":{"samplingRate":0}})", "TraceIDRatioBased{0}"},
      {R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":5}})", "RateLimitingSampler{5}"},
      {R"({"strategyType":1,"rateLimitingSampling":{"maxTracesPerSecond":0.5}})", "RateLimitingSampler{0.5}"},
      {R"({"strategyType":"PROBABILISTIC","operationSampling":{"defaultSamplingProbability":0.1,)"
       R"("defaultLowerBoundTracesPerSecond":0.5,"perOperationStrategies":[{"operation":"a",)"
       R"("probabilisticSampling":{"samplingRate":1}}]}})",
       "PerOperationSampler{default:0.1,lowerBound:0.5,operations:1}"},
      {R"({"strategyType":"RATE_LIMITING"})", ""},
      {R"({"strategyType":"OTHER","probabilisticSampling":{"samplingRate":1}})", ""},
      {R"({"operationSampling":{"perOperationStrategies":[{"probabilisticSampling":{"samplingRate":1}}]}})", ""},
      {R"([1])", ""},
      {R"(not json)", ""},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<Sampler>> sampler = ParseSamplingStrategy(c.json, clock.Function());
    if (c.description.empty()) {
      // Only the refusal is checked here, not the wording of the error.
      EXPECT_FALSE(sampler.ok()) << c.json;
      continue;
    }
    ASSERT_TRUE(sampler.ok()) << c.json << ": " << sampler.error().message();
    EXPECT_EQ((*sampler)->Description(), c.description);
  }
}

TEST(RemoteStrategy, PerOperationUsesTheOperationsRatioAndALowerBound) {
  TestClock clock;
  std::shared_ptr<Sampler> sampler =
      *ParseSamplingStrategy(R"({"operationSampling":{"defaultSamplingProbability":0,)"
                             R"("defaultLowerBoundTracesPerSecond":1,"perOperationStrategies":[)"
                             R"({"operation":"always","probabilisticSampling":{"samplingRate":1}}]}})",
                             clock.Function());
  // The bucket holds a single token, so all but the first of these pass by ratio alone.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Sample(*sampler, "always"));
  // Other operations: the default ratio 0, but one trace per second each.
  EXPECT_TRUE(Sample(*sampler, "other"));
  // The one token of "other" is spent and its ratio is 0.
  EXPECT_FALSE(Sample(*sampler, "other"));
  // Has a bucket of its own, untouched by what "other" used.
  EXPECT_TRUE(Sample(*sampler, "third"));
  // Adds 1 * 1 s = one token, so exactly one more trace passes.
  clock.now += 1s;
  EXPECT_TRUE(Sample(*sampler, "other"));
  EXPECT_FALSE(Sample(*sampler, "other"));
}

TEST(RemoteSampler, AsksWithTheServiceNameAndFallsBackWithoutAStrategy) {
  EXPECT_EQ(StrategyUrl("http://h/sampling", "quarnix-datasource"), "http://h/sampling?service=quarnix-datasource");
  // A blank becomes "+", "/" becomes "%2F", and "~" stays.
  EXPECT_EQ(StrategyUrl("u", "a b/c~d"), "u?service=a+b%2Fc~d");

  testing::FakeSamplingEndpoint endpoint;
  endpoint.Answer(200, R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})");
  // Declared before the sampler and so destroyed after it, when the poller has been joined and can
  // log no more.
  LogCapture capture;
  // Fallback ratio 0 and a served ratio of 1 make every decision show which of the two is in
  // force. The 50 ms interval keeps the test short.
  RemoteSampler sampler({endpoint.url(), "quarnix-datasource", 0.0, 50ms});
  // The fallback ratio 0 until the first strategy arrives.
  EXPECT_FALSE(Sample(sampler));
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0}}");
  sampler.Start();
  ASSERT_TRUE(quarnix::testing::Eventually([&] { return Sample(sampler); }));
  EXPECT_EQ(endpoint.Targets().front(), "/sampling?service=quarnix-datasource");

  // A failed fetch brings the fallback back, and says so.
  endpoint.Answer(500, "broken");
  ASSERT_TRUE(quarnix::testing::Eventually([&] { return !Sample(sampler); }));
  // Needs a wait of its own: Refresh puts the fallback in place before Poll writes the line.
  ASSERT_TRUE(quarnix::testing::Eventually(
      [&] { return capture.Text().find("tracing: cannot fetch the sampling strategy from ") != std::string::npos; }));
  EXPECT_THAT(capture.Text(), ::testing::HasSubstr("status 500: broken"));

  endpoint.Answer(200, R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":7}})");
  // Compares descriptions, because a rate limiter's decisions depend on the tokens left and would
  // not identify it.
  ASSERT_TRUE(quarnix::testing::Eventually(
      [&] { return sampler.Description() == "JaegerRemoteSampler{RateLimitingSampler{7}}"; }));
  sampler.Stop();
  // Counted after Stop() has joined the poller, so no fetch is under way. The 200 ms that follow
  // would have room for several more at this interval.
  const size_t fetches = endpoint.Targets().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(endpoint.Targets().size(), fetches);
}

TEST(RemoteSampler, FallsBackWhenTheEndpointCannotBeReached) {
  LogCapture capture;
  // Expects nothing to listen on port 1 of the local host. Refresh() is called directly and
  // Start() never, so no poller runs and the interval plays no part.
  RemoteSampler sampler({"http://127.0.0.1:1/sampling", "svc", 1.0, 1h});
  EXPECT_FALSE(sampler.Refresh().ok());
  // Fallback ratio 1 samples every trace, so this does not depend on the ID drawn.
  EXPECT_TRUE(Sample(sampler));
  EXPECT_EQ(sampler.Description(), "JaegerRemoteSampler{TraceIDRatioBased{1}}");
}

}  // namespace
}  // namespace quarnix::tracing
