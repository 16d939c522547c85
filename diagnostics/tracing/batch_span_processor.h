// BatchSpanProcessor: ended spans wait in a bounded queue and an exporter
// thread ("span-exporter") sends them in batches, so that recording a span
// never waits for the network.
//
// The queue holds at most max_queue_size spans (2048); a span that ends
// while it is full is dropped and counted (DroppedSpans), and the next
// export cycle reports the count as a plain-text line on the log stream. A
// batch of at most max_export_batch_size spans (512) leaves every
// schedule_delay (5 s), at once when a full batch is waiting, and
// continuously while a flush or the shutdown is draining the queue; each
// export may take export_timeout (30 s). A batch that cannot be exported is
// dropped after one plain-text line naming the error. The defaults are the
// OpenTelemetry specification's (OTEL_BSP_* in tracing_config.h).
//
// A span is encoded by the exporter when it ends, on the thread that ends
// it, and waits in the queue as bytes (about 1 KB for a search's span).
//
// Memory: the queue's spans and one batch in flight, each span bounded by
// the span limits; nothing grows with the exporter's speed.
//
// Thread-safety: OnEnd may be called from any thread at any time, also
// after Shutdown (the span is then dropped). ForceFlush and Shutdown may be
// called from any thread; Shutdown once.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_BATCH_SPAN_PROCESSOR_H_
#define QUARNIX_DIAGNOSTICS_TRACING_BATCH_SPAN_PROCESSOR_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "diagnostics/tracing/span.h"

namespace quarnix::tracing {

using Deadline = std::chrono::steady_clock::time_point;

// An ended span as it waits for export: its scope and its bytes in the
// exporter's format.
struct EncodedSpan {
  const InstrumentationScope* scope = nullptr;
  std::string bytes;
};

// Sends batches of spans somewhere (the OTLP/gRPC exporter).
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Turns an ended span into what waits in the queue. Called on the thread
  // that ended the span, from any number of threads at once: the span's
  // memory is still in that thread's caches, and is freed by the thread
  // that allocated it.
  virtual EncodedSpan Encode(const SpanData& span) const = 0;
  // Sends one batch, giving up at `deadline`; an error when it was not
  // delivered. Called from one thread at a time.
  virtual Error Export(std::span<const EncodedSpan> batch, Deadline deadline) = 0;
  // Ends an Export in progress at once and makes every later one fail at
  // once (from any thread): the exporter is done.
  virtual void Cancel() = 0;
};

struct BatchOptions {
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;  // at most max_queue_size
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  // Starts the exporter thread.
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options);
  // Shuts down at once if Shutdown was not called: spans still queued are
  // lost.
  ~BatchSpanProcessor() override;

  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void OnEnd(std::unique_ptr<SpanData> span) override;

  // Returns once every span queued before the call has been exported (or
  // its export failed); an error when that has not happened by `deadline`.
  Error ForceFlush(Deadline deadline);
  // Exports what is queued, then stops the exporter thread. At `deadline`
  // an export in progress is cancelled, the rest is dropped and the error
  // says how many spans were not exported.
  Error Shutdown(Deadline deadline);

  // Spans dropped so far because the queue was full or the processor shut.
  uint64_t DroppedSpans() const { return dropped_.load(std::memory_order_relaxed); }
  const BatchOptions& options() const { return options_; }

 private:
  void Run();

  const BatchOptions options_;
  const std::unique_ptr<SpanExporter> exporter_;
  std::atomic<uint64_t> dropped_{0};

  Mutex mu_;
  CondVar wake_;                   // the exporter thread: work to do
  CondVar done_;                   // flushers: an export cycle ended
  std::atomic<size_t> queued_{0};  // the queue's size, for a look without the lock
  std::deque<EncodedSpan> queue_ GUARDED_BY(mu_);
  uint64_t enqueued_ GUARDED_BY(mu_) = 0;  // spans ever queued
  uint64_t finished_ GUARDED_BY(mu_) = 0;  // spans exported or given up
  uint64_t dropped_reported_ GUARDED_BY(mu_) = 0;
  size_t flushers_ GUARDED_BY(mu_) = 0;    // ForceFlush/Shutdown calls waiting
  bool stopping_ GUARDED_BY(mu_) = false;  // drain, then end
  bool abandon_ GUARDED_BY(mu_) = false;   // end now
  bool ended_ GUARDED_BY(mu_) = false;     // the thread has ended
  std::thread thread_;
};

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_BATCH_SPAN_PROCESSOR_H_
