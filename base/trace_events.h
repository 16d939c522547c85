// The execution trace: while the profiling endpoint records one, scoped
// events at the places where a call spends its time (calls, queries,
// limiter waits, searches, conversions, encodings, log flushes) record
// their thread, start and length.
//
//   void Convert(...) {
//     TraceScope trace("convert");
//     ...
//   }
//
// While no trace is recorded, a TraceScope costs one relaxed load and one
// predictable branch. Names must be string literals (they are kept as
// pointers). At most kMaxTraceEvents are kept per recording; later ones
// are counted as dropped.
//
// Thread-safety: TraceScope may be used from any thread; one recording runs
// at a time (StartTraceRecording fails while one runs).
#ifndef QUARNIX_BASE_TRACE_EVENTS_H_
#define QUARNIX_BASE_TRACE_EVENTS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarnix {

inline constexpr size_t kMaxTraceEvents = 1 << 20;

struct TraceEvent {
  const char* name;
  int64_t thread_id;    // the kernel's thread ID
  int64_t start_nanos;  // steady clock
  int64_t duration_nanos;
};

namespace trace_events_internal {
extern std::atomic<bool> recording;
}  // namespace trace_events_internal

inline bool TraceRecording() { return trace_events_internal::recording.load(std::memory_order_relaxed); }

class TraceScope {
 public:
  explicit TraceScope(const char* name) {
    if (TraceRecording()) [[unlikely]]
      Begin(name);
  }
  ~TraceScope() {
    if (name_ != nullptr) [[unlikely]]
      End();
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  void Begin(const char* name);
  void End();

  const char* name_ = nullptr;
  int64_t start_nanos_ = 0;
};

// Records an event measured some other way (a library's own timings) on
// the calling thread, while a recording runs; `name` as for TraceScope.
void RecordTraceEvent(const char* name, int64_t start_nanos, int64_t duration_nanos);

// Starts recording; false when a recording already runs.
bool StartTraceRecording();

struct TraceRecord {
  std::vector<TraceEvent> events;
  int64_t dropped = 0;
};
// Stops recording and hands over what was recorded.
TraceRecord StopTraceRecording();

// The steady clock in nanoseconds, the clock of the events.
int64_t TraceClockNanos();

}  // namespace quarnix

#endif  // QUARNIX_BASE_TRACE_EVENTS_H_
