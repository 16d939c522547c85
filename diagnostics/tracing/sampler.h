// Samplers decide which new traces are recorded and exported.
//
// Every span goes through the parent-based rule (ParentBasedSampler): a span
// with a parent follows the parent's sampled flag, and only a root span is
// decided by the root sampler, one of
//   - AlwaysOnSampler / AlwaysOffSampler (the "const" sampler type);
//   - TraceIdRatioSampler: OpenTelemetry's trace-ID ratio rule, which
//     samples a trace when the last 8 bytes of its ID, read as a big-endian
//     number and shifted right by one, are below ratio * 2^63; a ratio of at
//     least 1 samples all, at most 0 none. All processes that apply the same
//     ratio to a trace agree on it.
//   - RateLimitingSampler: at most `rate` root spans per second on average,
//     from a token bucket that starts full with max(rate, 1) tokens;
//   - RemoteSampler (remote_sampler.h): the strategy of a Jaeger sampling
//     endpoint.
//
// Thread-safety: ShouldSample may be called from any number of threads at
// once; RateLimitingSampler holds its own lock while it refills and takes.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_SAMPLER_H_
#define QUARNIX_DIAGNOSTICS_TRACING_SAMPLER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "diagnostics/tracing/span.h"
#include "diagnostics/tracing/span_context.h"

namespace quarnix::tracing {

// What a sampler may look at.
struct SamplingInput {
  const SpanContext* parent;  // nullptr, or a valid parent
  const TraceId& trace_id;
  std::string_view name;
  SpanKind kind;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool ShouldSample(const SamplingInput& input) = 0;
  virtual std::string Description() const = 0;
};

std::unique_ptr<Sampler> AlwaysOnSampler();
std::unique_ptr<Sampler> AlwaysOffSampler();
std::unique_ptr<Sampler> TraceIdRatioSampler(double ratio);
// The parent-based rule around `root`.
std::unique_ptr<Sampler> ParentBasedSampler(std::shared_ptr<Sampler> root);

// The trace-ID ratio rule itself, for samplers that apply it per decision.
bool TraceIdRatioSamples(const TraceId& trace_id, double ratio);

class RateLimitingSampler final : public Sampler {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = std::function<Clock::time_point()>;

  // `now` reads the clock (the steady clock unless a test gives its own).
  explicit RateLimitingSampler(double rate, NowFunction now = &Clock::now);

  bool ShouldSample(const SamplingInput& input) override;
  // "RateLimitingSampler{<rate as %g>}".
  std::string Description() const override;

  // Takes a token when one is left (refilling first when fewer than one is).
  bool TakeToken();

 private:
  const double rate_;
  const double max_tokens_;
  const NowFunction now_;
  Mutex mu_;
  double tokens_ GUARDED_BY(mu_);
  Clock::time_point last_fill_ GUARDED_BY(mu_);
};

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_SAMPLER_H_
