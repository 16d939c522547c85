#include "diagnostics/tracing/active_span.h"

namespace quarnix::tracing {

namespace {

thread_local const SpanContext* t_context = nullptr;
thread_local const LocalRoot* t_root = nullptr;

}  // namespace

ActiveSpanScope::ActiveSpanScope(const SpanContext& context, std::string_view name, bool local_root)
    : previous_context_(t_context), previous_root_(t_root), root_{context.span_id, name} {
  t_context = &context;
  if (local_root) t_root = context.sampled() ? &root_ : nullptr;
}

ActiveSpanScope::~ActiveSpanScope() {
  t_context = previous_context_;
  t_root = previous_root_;
}

const SpanContext* ActiveSpanContext() { return t_context; }
const LocalRoot* ActiveLocalRoot() { return t_root; }

}  // namespace quarnix::tracing
