// The root loggers' hooks for LogCapture (diagnostics/testing/log_capture.h):
// an in-memory output in place of the standard error stream, and a log clock
// that can be fixed at one instant. The plugin itself never sets them; they
// live beside the loggers because the loggers read them on every record.
//
// Thread-safe: the setters may run while other threads log.
#ifndef QUARNIX_DIAGNOSTICS_LOG_HOOKS_H_
#define QUARNIX_DIAGNOSTICS_LOG_HOOKS_H_

#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/time.h"

namespace quarnix {

namespace log_internal {

// The in-memory output of a LogCapture.
class CaptureBuffer {
 public:
  void Append(std::string_view line) {
    MutexLock lock(mu_);
    text_.append(line);
  }
  std::string Text() const {
    MutexLock lock(mu_);
    return text_;
  }
  void Clear() {
    MutexLock lock(mu_);
    text_.clear();
  }

 private:
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// Routes the root loggers' output into `capture` (nullptr: the real stream).
void SetCapture(CaptureBuffer* capture);
// The log clock: real, or fixed at one instant and UTC offset.
struct LogClock {
  bool fixed = false;
  TimePoint time;
  int utc_offset_seconds = 0;
};
void SetLogClock(const LogClock& clock);
LogClock CurrentLogClock();
// Records keep the local zone's offset for the rest of a second; after a
// change of TZ this makes the next record of every thread look it up again.
void LocalZoneChanged();
// The active capture, for nesting.
CaptureBuffer* CurrentCapture();

}  // namespace log_internal

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_LOG_HOOKS_H_
