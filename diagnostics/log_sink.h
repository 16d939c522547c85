// The sinks of the loggers: where a logger tree's lines go, under which lock,
// from which level on.
//
// A logger made by Logger::ForFd writes each line with one write(2) to its
// descriptor. The two root loggers write to the process's log stream, a
// BatchedLineWriter on the duplicate of file descriptor 2 that
// InitLogOutput() takes, or into a LogCapture while a test has one.
//
// Thread-safety: a sink's lock serialises its writes, so the lines of one
// logger tree never interleave; the minimum level may be read and changed
// from any thread. The root sinks are made once and never destroyed, so
// threads still logging while the process exits find them intact.
#ifndef QUARNIX_DIAGNOSTICS_LOG_SINK_H_
#define QUARNIX_DIAGNOSTICS_LOG_SINK_H_

#include <atomic>
#include <memory>
#include <string_view>

#include "base/mutex.h"
#include "diagnostics/log.h"

namespace quarnix {

struct Logger::Sink {
  Sink(int fd_in, LogLevel level, bool root) : fd(fd_in), min_level(static_cast<int>(level)), is_root(root) {}

  // Writes one finished line; `now` for warnings and errors. Holds the lock
  // so that lines of this logger tree never interleave, also where a write
  // is larger than the stream's atomic write size.
  void Write(std::string_view line, bool now);

  // Hands an in-order record of a root logger (see EncodeRecord()) to the
  // process's standard error, rendered when its batch is written; under a
  // LogCapture it is rendered at once.
  void WriteRecord(std::string_view record);

  Mutex mu;
  const int fd;  // -1: the process's original standard error
  std::atomic<int> min_level;
  const bool is_root;  // the default or serving root: honours LogCapture
};

// The sinks of DefaultLogger() and ServingLogger().
const std::shared_ptr<Logger::Sink>& DefaultSink();
const std::shared_ptr<Logger::Sink>& ServingSink();

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_LOG_SINK_H_
