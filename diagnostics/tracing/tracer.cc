/*
 * Turns a start request into a span that either records or only carries a context. A Tracer
 * borrows two pointers, to its provider and to a scope stored there, and reads the sampler, limits
 * and processor through the first.
 */
#include "diagnostics/tracing/tracer.h"

namespace quarnix::tracing {

TracerProvider::TracerProvider(std::shared_ptr<Sampler> sampler, SpanLimits limits,
                               std::shared_ptr<SpanProcessor> processor)
    : sampler_(std::move(sampler)), limits_(limits), processor_(std::move(processor)) {}

Tracer TracerProvider::GetTracer(std::string name, std::string version) {
  MutexLock lock(mu_);
  scopes_.push_back({std::move(name), std::move(version)});
  return Tracer(this, &scopes_.back());
}

Span Tracer::StartSpan(std::string_view name, const StartOptions& options) const {
  // An invalid parent is treated as none from here on, so such a span also counts as a local root
  // below.
  const SpanContext* parent = options.parent != nullptr && options.parent->IsValid() ? options.parent : nullptr;
  SpanContext context;
  context.trace_id = parent != nullptr ? parent->trace_id : NewTraceId();
  // The trace ID must be settled before this call, because it is one of the sampler's inputs.
  const bool sampled = provider_->sampler_->ShouldSample({parent, context.trace_id, name, options.kind});
  context.span_id = NewSpanId();
  context.flags = sampled ? kSampledFlag : 0;
  if (parent != nullptr) context.trace_state = parent->trace_state;
  if (!sampled) return Span(std::move(context));

  auto data = std::make_unique<SpanData>();
  data->scope = scope_;
  // Copied, not moved: the profile attribute below still reads context.span_id.
  data->context = context;
  if (parent != nullptr) {
    data->parent_span_id = parent->span_id;
    data->parent_remote = parent->remote;
  }
  data->name = std::string(name);
  data->kind = options.kind;
  data->start = options.start;
  Span span(std::move(data), &provider_->limits_, provider_->processor_.get());
  if (parent == nullptr || parent->remote) span.SetAttribute(kProfileIdAttribute, context.span_id.Hex());
  return span;
}

}  // namespace quarnix::tracing
