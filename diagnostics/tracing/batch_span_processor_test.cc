/*
 * Drives the processor through a TestExporter that records batch sizes and can hold an export
 * open, which lets a test fix what is in flight and what is still queued. Fixture keeps a raw
 * pointer to the exporter that the processor owns, so tests can inspect and release it while the
 * exporter thread runs. Most waiting is done by polling or by a flush, and long delays keep the
 * timer out of tests that are not about it.
 */
#include "diagnostics/tracing/batch_span_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "diagnostics/testing/log_capture.h"

namespace quarnix::tracing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Records the batch sizes; can fail, or hold every export until released
// or cancelled.
class TestExporter final : public SpanExporter {
 public:
  EncodedSpan Encode(const SpanData& span) const override { return {span.scope, span.name}; }
  Error Export(std::span<const EncodedSpan> batch, Deadline) override {
    MutexLock lock(mu);
    // Recorded before the hold, so a test can see that a batch has arrived while Export is still
    // blocked. Held, cancelled and failed batches therefore count in Exported as well.
    batches.push_back(batch.size());
    changed.notify_all();
    // The wait gives up mu, so Batches, Release and Cancel work during a held export.
    changed.wait(lock, [&] { return !hold || cancelled; });
    if (cancelled) return Error::New("cancelled");
    return fail;
  }
  void Cancel() override {
    MutexLock lock(mu);
    cancelled = true;
    changed.notify_all();
  }
  void Release() {
    MutexLock lock(mu);
    hold = false;
    changed.notify_all();
  }
  std::vector<size_t> Batches() {
    MutexLock lock(mu);
    return batches;
  }
  size_t Exported() {
    size_t n = 0;
    for (size_t b : Batches()) n += b;
    return n;
  }

  Mutex mu;
  CondVar changed;
  std::vector<size_t> batches;
  bool hold = false;
  bool cancelled = false;
  Error fail;
};

std::unique_ptr<SpanData> NewSpan() {
  auto span = std::make_unique<SpanData>();
  span->name = "s";
  return span;
}

struct Fixture {
  explicit Fixture(BatchOptions options, bool hold = false) : exporter(new TestExporter) {
    // Set before the processor exists, so its thread cannot run an export that misses the hold.
    exporter->hold = hold;
    processor = std::make_unique<BatchSpanProcessor>(std::unique_ptr<SpanExporter>(exporter), options);
  }
  TestExporter* exporter;  // owned by the processor
  std::unique_ptr<BatchSpanProcessor> processor;
};

// With the default delay of an hour, batches leave because of their size, a flush or a shutdown,
// not the timer.
BatchOptions Options(size_t queue, size_t batch, std::chrono::milliseconds delay = 1h) {
  BatchOptions options;
  options.max_queue_size = queue;
  options.max_export_batch_size = batch;
  options.schedule_delay = delay;
  return options;
}

TEST(BatchSpanProcessor, AFullBatchLeavesAtOnceAndTheRestAfterTheDelay) {
  Fixture f(Options(100, 3, 200ms));
  for (int i = 0; i < 7; ++i) f.processor->OnEnd(NewSpan());
  // How the 7 spans split depends on timing, typically 3, 3 and 1, so the test checks the sum and
  // the limit. Since 7 is not a multiple of 3, some batch is short, and without a flush it takes
  // the 200 ms delay to send it.
  ASSERT_TRUE(quarnix::testing::Eventually([&] { return f.exporter->Exported() == 7; }));
  const std::vector<size_t> batches = f.exporter->Batches();
  for (size_t b : batches) EXPECT_LE(b, 3u);
  EXPECT_TRUE(f.processor->Shutdown(std::chrono::steady_clock::now() + 5s).ok());
}

TEST(BatchSpanProcessor, FlushAndShutdownExportWhatIsQueued) {
  Fixture f(Options(100, 10));
  for (int i = 0; i < 4; ++i) f.processor->OnEnd(NewSpan());
  EXPECT_TRUE(f.processor->ForceFlush(std::chrono::steady_clock::now() + 10s).ok());
  EXPECT_EQ(f.exporter->Exported(), 4u);
  for (int i = 0; i < 25; ++i) f.processor->OnEnd(NewSpan());
  EXPECT_TRUE(f.processor->Shutdown(std::chrono::steady_clock::now() + 10s).ok());
  EXPECT_EQ(f.exporter->Exported(), 29u);
  // The flush sends 4. Of the next 25, full tens may leave at once, but the last 5 stay below the
  // batch size and wait for the shutdown.
  EXPECT_EQ(f.exporter->Batches(), (std::vector<size_t>{4, 10, 10, 5}));
  f.processor->OnEnd(NewSpan());  // after the shutdown: dropped
  EXPECT_EQ(f.processor->DroppedSpans(), 1u);
}

TEST(BatchSpanProcessor, AFullQueueDropsCountsAndReports) {
  LogCapture capture;
  Fixture f(Options(10, 5, 1h), /*hold=*/true);
  for (int i = 0; i < 5; ++i) f.processor->OnEnd(NewSpan());
  // The first batch is in the exporter's hands, which do not let go.
  ASSERT_TRUE(quarnix::testing::Eventually([&] { return f.exporter->Batches().size() == 1; }));
  // The 5 spans in flight have left the queue, so 10 of these 100 fit and 90 are dropped.
  for (int i = 0; i < 100; ++i) f.processor->OnEnd(NewSpan());
  // Whatever the exporter does, the queue holds at most its size.
  EXPECT_EQ(f.processor->DroppedSpans(), 90u);
  f.exporter->Release();
  ASSERT_TRUE(f.processor->ForceFlush(std::chrono::steady_clock::now() + 10s).ok());
  // The 5 held spans and the 10 queued ones.
  EXPECT_EQ(f.exporter->Exported(), 15u);
  ASSERT_TRUE(quarnix::testing::Eventually([&] {
    return capture.Text().find("tracing: dropped 90 spans: the export queue of 10 spans was full") != std::string::npos;
  }));
}

TEST(BatchSpanProcessor, AFailedExportIsReportedAsAPlainLine) {
  LogCapture capture;
  Fixture f(Options(10, 5));
  // Written without the exporter's lock: no export runs before the OnEnd below queues a span.
  f.exporter->fail = Error::New("Unavailable: connection refused");
  f.processor->OnEnd(NewSpan());
  // The flush succeeds although the export fails, because a failed batch counts as finished.
  EXPECT_TRUE(f.processor->ForceFlush(std::chrono::steady_clock::now() + 10s).ok());
  EXPECT_EQ(capture.Text(), "tracing: cannot export 1 spans: Unavailable: connection refused\n");
}

TEST(BatchSpanProcessor, ShutdownGivesUpAtItsDeadline) {
  Fixture f(Options(10, 2), /*hold=*/true);
  for (int i = 0; i < 5; ++i) f.processor->OnEnd(NewSpan());
  // Makes sure that the shutdown meets an export in progress, not an idle thread.
  ASSERT_TRUE(quarnix::testing::Eventually([&] { return !f.exporter->Batches().empty(); }));
  const Error error = f.processor->Shutdown(std::chrono::steady_clock::now() + 100ms);
  EXPECT_TRUE(error.IsDeadlineExceeded());
  // Nothing has finished at the deadline: 2 spans are in the held batch and 3 are queued.
  EXPECT_EQ(error.message(), "deadline exceeded with 5 spans not exported");
  EXPECT_TRUE(f.exporter->cancelled);
}

}  // namespace
}  // namespace quarnix::tracing
