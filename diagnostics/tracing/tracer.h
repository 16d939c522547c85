// TracerProvider and Tracer: where spans are started.
//
// A TracerProvider joins the sampler (already wrapped in the parent-based
// rule), the span limits and the span processor; a Tracer is a cheap handle
// that starts spans of one instrumentation scope through it.
//
// StartSpan: a span with a valid parent joins the parent's trace, else it
// starts a new one with a fresh trace ID; the sampler decides; a span that
// is not sampled is non-recording (no SpanData, nothing exported, but its
// context carries the trace on). A sampled span whose parent is not a span
// of this process (a local root) gets "pyroscope.profile.id": its own span
// ID in hexadecimal, so that CPU profiles labelled with it (active_span.h)
// can be found from the trace.
//
// Thread-safety: StartSpan may be called from any number of threads at once.
// The provider outlives every Tracer and Span made from it.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_TRACER_H_
#define QUARNIX_DIAGNOSTICS_TRACING_TRACER_H_

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/time.h"
#include "diagnostics/tracing/sampler.h"
#include "diagnostics/tracing/span.h"

namespace quarnix::tracing {

class TracerProvider;

class Tracer {
 public:
  struct StartOptions {
    SpanKind kind = SpanKind::kInternal;
    const SpanContext* parent = nullptr;  // nullptr or invalid: a new trace
    TimePoint start = Now();
  };

  Span StartSpan(std::string_view name, const StartOptions& options) const;
  Span StartSpan(std::string_view name) const { return StartSpan(name, StartOptions{}); }

 private:
  friend class TracerProvider;
  Tracer(const TracerProvider* provider, const InstrumentationScope* scope) : provider_(provider), scope_(scope) {}

  const TracerProvider* provider_;
  const InstrumentationScope* scope_;
};

class TracerProvider {
 public:
  // `sampler` decides every span as given (wrap it in ParentBasedSampler);
  // `processor` takes the ended spans.
  TracerProvider(std::shared_ptr<Sampler> sampler, SpanLimits limits, std::shared_ptr<SpanProcessor> processor);

  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // A tracer of the scope `name`/`version`; the scope lives with the provider.
  Tracer GetTracer(std::string name, std::string version = "");

  const Sampler& sampler() const { return *sampler_; }

 private:
  friend class Tracer;

  const std::shared_ptr<Sampler> sampler_;
  const SpanLimits limits_;
  const std::shared_ptr<SpanProcessor> processor_;
  Mutex mu_;
  std::deque<InstrumentationScope> scopes_ GUARDED_BY(mu_);  // never shrinks, so addresses stay
};

// The attribute that links a sampled local root to its CPU profiles.
inline constexpr std::string_view kProfileIdAttribute = "pyroscope.profile.id";

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_TRACER_H_
