// Spans: what one operation records (name, kind, times, attributes, events,
// status) and the handle through which code records it.
//
// A Span is either recording (the trace is sampled: it holds its SpanData
// and hands it to the span processor when it ends) or not (it carries only
// its SpanContext, so the trace context still travels, and records nothing
// at no cost). A default-constructed Span is a non-recording span without
// a valid context.
//
// The span limits cap what one span keeps: attributes beyond the count are
// dropped (a key set again replaces its value and costs nothing), texts are
// cut to the value length, events beyond the count are dropped, and so are
// attributes of an event beyond the event attribute count; each span counts
// what it dropped and the export says so.
//
// Thread-safety: the recording methods of one Span may be called from any
// number of threads at once (they take the span's own lock); moving or
// destroying a Span needs its owner's exclusive access. Ending twice is
// harmless; recording after the end does nothing.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_SPAN_H_
#define QUARNIX_DIAGNOSTICS_TRACING_SPAN_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "diagnostics/tracing/span_context.h"

namespace quarnix::tracing {

// The values of OTLP's Span.SpanKind and Status.StatusCode.
enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3 };
enum class SpanStatus { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<bool, int64_t, double, std::string>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

struct SpanEvent {
  TimePoint time;
  std::string name;
  std::vector<Attribute> attributes;
  uint32_t dropped_attributes = 0;
};

// The limits of one span, from the OTEL_SPAN_*, OTEL_EVENT_* and
// OTEL_ATTRIBUTE_* variables (tracing_config.h); the defaults are the
// OpenTelemetry specification's. No span of ours has links, so the link
// limits have nothing to limit.
struct SpanLimits {
  size_t attribute_count = 128;
  std::optional<size_t> attribute_value_length;  // none: texts are kept whole
  size_t event_count = 128;
  size_t event_attribute_count = 128;
  size_t link_count = 128;
  size_t link_attribute_count = 128;
};

// Who made a span: the instrumentation scope of OTLP.
struct InstrumentationScope {
  std::string name;
  std::string version;
};

// A span as it is exported.
struct SpanData {
  const InstrumentationScope* scope = nullptr;  // owned by the tracer provider, which outlives every span
  SpanContext context;
  SpanId parent_span_id;  // invalid for a root span
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  TimePoint start;
  TimePoint end;
  std::vector<Attribute> attributes;
  uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  uint32_t dropped_events = 0;
  SpanStatus status = SpanStatus::kUnset;
  std::string status_message;
};

// Where ended spans go (the batch span processor).
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Takes a span that has ended. Must not block.
  virtual void OnEnd(std::unique_ptr<SpanData> span) = 0;
};

class Span {
 public:
  Span() = default;
  // A non-recording span that carries `context`.
  explicit Span(SpanContext context) : context_(std::move(context)) {}
  // A recording span; `limits` and `processor` outlive it.
  Span(std::unique_ptr<SpanData> data, const SpanLimits* limits, SpanProcessor* processor);
  Span(Span&& other) noexcept = default;
  Span& operator=(Span&& other) noexcept;
  ~Span() { End(); }

  const SpanContext& context() const { return context_; }
  bool IsRecording() const { return recording_ != nullptr; }

  void SetAttribute(std::string_view key, std::string_view value);
  void SetAttribute(std::string_view key, const char* value) { SetAttribute(key, std::string_view(value)); }
  void SetAttribute(std::string_view key, int64_t value);
  void SetAttribute(std::string_view key, int value) { SetAttribute(key, static_cast<int64_t>(value)); }
  void SetAttribute(std::string_view key, bool value);
  void SetAttribute(std::string_view key, double value);

  void AddEvent(std::string_view name, std::vector<Attribute> attributes = {}, TimePoint time = Now());
  // The event "exception" with "exception.message".
  void RecordError(std::string_view message, TimePoint time = Now());
  // OpenTelemetry's rules: Ok is final, Unset changes nothing, a message is
  // kept only with Error.
  void SetStatus(SpanStatus status, std::string_view message = {});

  // Ends the span at `end` and hands it to the processor.
  void End(TimePoint end = Now());

 private:
  struct Recording {
    Mutex mu;
    std::unique_ptr<SpanData> data GUARDED_BY(mu);  // null once ended
    const SpanLimits* limits;
    SpanProcessor* processor;
  };

  void Set(std::string_view key, AttributeValue value);

  SpanContext context_;
  std::unique_ptr<Recording> recording_;
};

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_SPAN_H_
