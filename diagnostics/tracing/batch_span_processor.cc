/*
 * Hands encoded spans from the threads that end them to one exporter thread. OnEnd pushes at the
 * back of queue_ and Run takes from the front, both under mu_, while encoding and exporting run
 * unlocked. Two running counts tie callers to the thread: enqueued_ grows with the queue,
 * finished_ as spans are exported or given up, and ForceFlush waits on done_ until the second
 * reaches its snapshot of the first. Shutdown waits for ended_ instead, then cancels the exporter
 * and joins.
 */
#include "diagnostics/tracing/batch_span_processor.h"

#include <pthread.h>

#include <algorithm>

#include "base/strings.h"
#include "diagnostics/log.h"

namespace quarnix::tracing {

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : options_(options), exporter_(std::move(exporter)) {
  thread_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    abandon_ = true;
  }
  wake_.notify_all();
  // Run may be inside Export, where it does not look at abandon_; without the cancel the join
  // could last until that export's deadline.
  exporter_->Cancel();
  if (thread_.joinable()) thread_.join();
}

void BatchSpanProcessor::OnEnd(std::unique_ptr<SpanData> span) {
  // A full queue drops the span without encoding it.
  if (queued_.load(std::memory_order_relaxed) >= options_.max_queue_size) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  EncodedSpan encoded = exporter_->Encode(*span);
  span.reset();
  bool wake = false;
  {
    MutexLock lock(mu_);
    // Checked again under the lock: since the look at queued_, other threads may have filled the
    // queue or a shutdown may have begun.
    if (stopping_ || queue_.size() >= options_.max_queue_size) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(encoded));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++enqueued_;
    // The push that reaches the batch size wakes the thread; later ones need not, as the wait
    // looks at the size again before it sleeps.
    wake = queue_.size() == options_.max_export_batch_size;
  }
  if (wake) wake_.notify_one();
}

void BatchSpanProcessor::Run() {
  pthread_setname_np(pthread_self(), "span-exporter");
  std::vector<EncodedSpan> batch;
  batch.reserve(options_.max_export_batch_size);
  MutexLock lock(mu_);
  auto next_cycle = std::chrono::steady_clock::now() + options_.schedule_delay;
  while (true) {
    // A flush alone does not end the wait while the queue is empty, or the loop would spin until
    // the flusher has left. A timeout runs a cycle even without spans, which still reports drops.
    wake_.wait_until(lock, next_cycle, [&]() REQUIRES(mu_) {
      return abandon_ || queue_.size() >= options_.max_export_batch_size ||
             ((stopping_ || flushers_ > 0) && (!queue_.empty() || stopping_));
    });
    if (abandon_ || (stopping_ && queue_.empty())) break;
    next_cycle = std::chrono::steady_clock::now() + options_.schedule_delay;
    const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queued_.store(queue_.size(), std::memory_order_relaxed);
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    const uint64_t newly_dropped = dropped - dropped_reported_;
    dropped_reported_ = dropped;
    lock.unlock();

    if (newly_dropped > 0) {
      WritePlainLogLine(StrCat("tracing: dropped ", newly_dropped, " spans: the export queue of ",
                               options_.max_queue_size, " spans was full"));
    }
    if (!batch.empty()) {
      if (Error error = exporter_->Export(batch, std::chrono::steady_clock::now() + options_.export_timeout)) {
        WritePlainLogLine(StrCat("tracing: cannot export ", batch.size(), " spans: ", error.message()));
      }
    }
    const size_t exported = batch.size();
    batch.clear();

    lock.lock();
    // Failed batches count too, so a flush does not wait for spans that are already gone.
    finished_ += exported;
    done_.notify_all();
  }
  // Whatever is left is given up.
  finished_ += queue_.size();
  queue_.clear();
  queued_.store(0, std::memory_order_relaxed);
  ended_ = true;
  done_.notify_all();
}

Error BatchSpanProcessor::ForceFlush(Deadline deadline) {
  MutexLock lock(mu_);
  // The queue is first in, first out, so once finished_ reaches this count, the spans queued
  // before the call have left it.
  const uint64_t target = enqueued_;
  ++flushers_;
  wake_.notify_all();
  const bool done = done_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return finished_ >= target || ended_; });
  --flushers_;
  if (done) return Error();
  return Error::New(StrCat("deadline exceeded with ", target - finished_, " spans not exported"))
      .Mark(ErrorKind::kDeadlineExceeded);
}

Error BatchSpanProcessor::Shutdown(Deadline deadline) {
  uint64_t target = 0;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // Read in the same locked section that sets stopping_, so no span can be queued beyond this
    // count.
    target = enqueued_;
  }
  wake_.notify_all();
  Error result;
  {
    MutexLock lock(mu_);
    if (!done_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return ended_; })) {
      result =
          Error::New(StrCat("deadline exceeded with ", target - std::min(target, finished_), " spans not exported"))
              .Mark(ErrorKind::kDeadlineExceeded);
      abandon_ = true;
    }
  }
  wake_.notify_all();
  exporter_->Cancel();
  if (thread_.joinable()) thread_.join();
  return result;
}

}  // namespace quarnix::tracing
