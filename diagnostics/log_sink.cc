#include "diagnostics/log_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "diagnostics/log_hooks.h"
#include "diagnostics/log_output.h"
#include "diagnostics/log_record.h"

namespace quarnix {

namespace {

std::once_flag g_output_once;
// Writes the root loggers' records to the duplicate of the original
// standard error (to nothing when fd 2 was not open); made once, never
// destroyed, so threads still logging while the process exits find it.
std::atomic<BatchedLineWriter*> g_output_writer{nullptr};

// A test hook (see log_hooks.h): read and written under the root sinks'
// locks.
std::atomic<log_internal::CaptureBuffer*> g_capture{nullptr};

}  // namespace

void Logger::Sink::Write(std::string_view line, bool now) {
  MutexLock lock(mu);
  if (is_root) {
    if (auto* capture = g_capture.load(std::memory_order_acquire)) {
      capture->Append(line);
      return;
    }
  }
  if (fd < 0) {
    // The process's standard error, shared by both roots: in batches.
    if (BatchedLineWriter* writer = g_output_writer.load(std::memory_order_acquire)) writer->Write(line, now);
    return;
  }
  // One write call; a failure (closed reader, full disk) loses the record.
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void Logger::Sink::WriteRecord(std::string_view record) {
  MutexLock lock(mu);
  if (auto* capture = g_capture.load(std::memory_order_acquire)) {
    thread_local std::string line;
    line.clear();
    RenderRecord(record, line);
    capture->Append(line);
    return;
  }
  if (BatchedLineWriter* writer = g_output_writer.load(std::memory_order_acquire)) {
    writer->WriteRecord(record, &RenderRecord);
  }
}

void InitLogOutput() {
  std::call_once(g_output_once, [] {
    g_output_writer.store(new BatchedLineWriter(::fcntl(2, F_DUPFD_CLOEXEC, 3)), std::memory_order_release);
    // Returning from main and std::exit write what is still batched.
    std::atexit(FlushLogOutput);
    // A reader that has gone away must cost us the record, not the process.
    struct sigaction current;
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

void FlushLogOutput() {
  if (BatchedLineWriter* writer = g_output_writer.load(std::memory_order_acquire)) writer->Flush();
}

namespace {

std::shared_ptr<Logger::Sink> NewRootSink(LogLevel level) {
  InitLogOutput();
  return std::make_shared<Logger::Sink>(-1, level, true);
}

}  // namespace

const std::shared_ptr<Logger::Sink>& DefaultSink() {
  static const auto* sink = new std::shared_ptr<Logger::Sink>(NewRootSink(LogLevel::kDebug));
  return *sink;
}

const std::shared_ptr<Logger::Sink>& ServingSink() {
  static const auto* sink = new std::shared_ptr<Logger::Sink>(NewRootSink(LogLevel::kTrace));
  return *sink;
}

void WritePlainLogLine(std::string_view text) {
  InitLogOutput();
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  DefaultSink()->Write(line, /*now=*/true);
}

namespace log_internal {

void SetCapture(CaptureBuffer* capture) {
  // Taking both roots' locks makes sure no writer still uses the old buffer.
  // No writer holds one root's lock while taking the other's, so the order
  // here cannot deadlock.
  MutexLock default_lock(DefaultSink()->mu);
  MutexLock serving_lock(ServingSink()->mu);
  g_capture.store(capture, std::memory_order_release);
}

CaptureBuffer* CurrentCapture() { return g_capture.load(std::memory_order_acquire); }

}  // namespace log_internal

}  // namespace quarnix
