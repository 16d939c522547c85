/*
 * Keeps one process-wide record of timed events behind a mutex, beside an atomic flag that scopes
 * read without the lock. Starting empties the record and sets the flag, ending scopes and direct
 * callers append while it is set, and stopping clears it and moves the record out. The flag
 * changes only under the mutex, so no recording can end halfway through an append.
 */
#include "base/trace_events.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "base/mutex.h"

namespace quarnix {

namespace trace_events_internal {
std::atomic<bool> recording{false};
}  // namespace trace_events_internal

namespace {

struct Recorder {
  Mutex mu;  // guards record and the changes of trace_events_internal::recording
  TraceRecord record GUARDED_BY(mu);
};

Recorder& TheRecorder() {
  // Never deleted, so a thread still recording while the process exits finds a live mutex.
  static Recorder* recorder = new Recorder();
  return *recorder;
}

int64_t ThreadId() {
  // One system call per thread; its later events reuse the ID.
  thread_local const int64_t id = static_cast<int64_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace

int64_t TraceClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TraceScope::Begin(const char* name) {
  name_ = name;
  start_nanos_ = TraceClockNanos();
}

void TraceScope::End() { RecordTraceEvent(name_, start_nanos_, TraceClockNanos() - start_nanos_); }

void RecordTraceEvent(const char* name, int64_t start_nanos, int64_t duration_nanos) {
  Recorder& recorder = TheRecorder();
  MutexLock lock(recorder.mu);
  // A scope begun during a recording that has ended since is dropped.
  if (!trace_events_internal::recording.load(std::memory_order_relaxed)) return;
  if (recorder.record.events.size() >= kMaxTraceEvents) {
    ++recorder.record.dropped;
    return;
  }
  recorder.record.events.push_back(TraceEvent{name, ThreadId(), start_nanos, duration_nanos});
}

bool StartTraceRecording() {
  Recorder& recorder = TheRecorder();
  MutexLock lock(recorder.mu);
  if (trace_events_internal::recording.load(std::memory_order_relaxed)) return false;
  recorder.record = TraceRecord();
  // Relaxed is enough, since the mutex, not the flag, orders access to the record.
  trace_events_internal::recording.store(true, std::memory_order_relaxed);
  return true;
}

TraceRecord StopTraceRecording() {
  Recorder& recorder = TheRecorder();
  MutexLock lock(recorder.mu);
  trace_events_internal::recording.store(false, std::memory_order_relaxed);
  return std::move(recorder.record);
}

}  // namespace quarnix
