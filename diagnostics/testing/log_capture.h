// Capturing log records in memory, for tests of any subsystem.
//
// While a LogCapture lives, everything the default and serving loggers (and
// every logger derived from them) write goes into the capture instead of the
// standard error stream; optionally the log clock is fixed so that lines can
// be compared exactly:
//
//   LogCapture capture(TimeFromUnixNanos(0));
//   DoSomethingThatLogs();
//   auto record = capture.Find("sending query");
//   ASSERT_TRUE(record.has_value());
//   EXPECT_EQ(record->String("query"), "...");
//
// Only one capture is active at a time; a nested capture takes over and the
// outer one resumes, with its clock, when it ends. Thread-safe: loggers may write from any
// thread while a test reads the capture.
#ifndef QUARNIX_DIAGNOSTICS_TESTING_LOG_CAPTURE_H_
#define QUARNIX_DIAGNOSTICS_TESTING_LOG_CAPTURE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "diagnostics/log_hooks.h"

namespace quarnix {

// One log line parsed as a JSON object. Parsing is strict: the line must be
// exactly one valid JSON object with unique keys (a trailing line feed is
// allowed); anything else gives an error naming the offset of the fault.
class LogRecord {
 public:
  static Result<LogRecord> Parse(std::string_view line);

  // The member names in the order they were written.
  std::vector<std::string> Keys() const;
  bool Has(std::string_view key) const { return Raw(key).has_value(); }
  // The member's value exactly as written in the line.
  std::optional<std::string_view> Raw(std::string_view key) const;
  // The decoded text of a string member; nullopt when absent or not a string.
  std::optional<std::string> String(std::string_view key) const;
  // An integer member; nullopt when absent or not an integer.
  std::optional<int64_t> Int(std::string_view key) const;
  // A number member; nullopt when absent or not a number.
  std::optional<double> Number(std::string_view key) const;
  bool IsNull(std::string_view key) const { return Raw(key) == "null"; }

  std::string level() const { return String("@level").value_or(""); }
  std::string message() const { return String("@message").value_or(""); }
  const std::string& line() const { return line_; }

 private:
  std::string line_;
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> members_;  // key, value span
};

// Decodes a JSON string literal (quotes included); nullopt when malformed.
std::optional<std::string> DecodeJsonString(std::string_view literal);

class LogCapture {
 public:
  // Captures with the real clock.
  LogCapture();
  // Captures with every record stamped `fixed_time` at `utc_offset_seconds`
  // east of UTC (0 writes "Z").
  explicit LogCapture(TimePoint fixed_time, int utc_offset_seconds = 0);
  ~LogCapture();

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, byte for byte.
  std::string Text() const { return buffer_.Text(); }
  // Each record's line without its line feed.
  std::vector<std::string> Lines() const;
  // Each line parsed; lines that do not parse are skipped (Lines() shows them).
  std::vector<LogRecord> Records() const;
  // The records with the given "@message", in order written.
  std::vector<LogRecord> FindAll(std::string_view message) const;
  // The first record with the given "@message".
  std::optional<LogRecord> Find(std::string_view message) const;
  void Clear() { buffer_.Clear(); }

 private:
  log_internal::CaptureBuffer buffer_;
  log_internal::CaptureBuffer* previous_;
  log_internal::LogClock previous_clock_;
};

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_TESTING_LOG_CAPTURE_H_
