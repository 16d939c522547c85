// The span that the code running on a thread works under, kept in a
// thread-local: a call's handler makes its incoming RPC span active, so
// that the spans it starts (the request span) become its children and its
// log records can name the trace.
//
// The seam for CPU profiling: while a sampled local root span (one whose
// parent is not a span of this process, see tracer.h) is active on a
// thread, ActiveLocalRoot() on that thread gives its span ID and name, the
// labels "span_id" and "span_name" that the profiler attaches to the CPU
// samples it takes of that thread; nullptr otherwise. Spans made active
// under a local root keep it as theirs; a sampled local root made active
// under another (a search's span on a call's thread) takes its place until
// its scope ends, an unsampled one leaves it in place.
//
// Thread-safety: everything here concerns the calling thread only. An
// ActiveSpanScope must end on the thread that made it, in reverse order of
// making; the context and name it was given must outlive it.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_ACTIVE_SPAN_H_
#define QUARNIX_DIAGNOSTICS_TRACING_ACTIVE_SPAN_H_

#include <string_view>

#include "diagnostics/tracing/span_context.h"

namespace quarnix::tracing {

struct LocalRoot {
  SpanId span_id;
  std::string_view name;
};

class ActiveSpanScope {
 public:
  // Makes `context` the thread's active span until the scope ends; with
  // `local_root` and a sampled context, also the thread's local root.
  ActiveSpanScope(const SpanContext& context, std::string_view name, bool local_root);
  ~ActiveSpanScope();

  ActiveSpanScope(const ActiveSpanScope&) = delete;
  ActiveSpanScope& operator=(const ActiveSpanScope&) = delete;

 private:
  const SpanContext* previous_context_;
  const LocalRoot* previous_root_;
  LocalRoot root_;
};

// The thread's active span context; nullptr when none.
const SpanContext* ActiveSpanContext();
// The thread's sampled local root; nullptr when none.
const LocalRoot* ActiveLocalRoot();

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_ACTIVE_SPAN_H_
