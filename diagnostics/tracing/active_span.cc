#include "diagnostics/tracing/active_span.h"

namespace quarnix::tracing {

namespace {

thread_local const SpanContext* t_context = nullptr;
thread_local const LocalRoot* t_root = nullptr;

}  // namespace

ActiveSpanScope::ActiveSpanScope(const SpanContext& context, std::string_view name, bool local_root)
    : previous_context_(t_context), previous_root_(t_root), root_{context.span_id, name} {
  t_context = &context;
  // An unsampled local root leaves the thread's root as it was: its time is
  // still the time of the sampled root it runs under, if any.
  if (local_root && context.sampled()) t_root = &root_;
}

ActiveSpanScope::~ActiveSpanScope() {
  t_context = previous_context_;
  t_root = previous_root_;
}

const SpanContext* ActiveSpanContext() { return t_context; }
const LocalRoot* ActiveLocalRoot() { return t_root; }

}  // namespace quarnix::tracing
