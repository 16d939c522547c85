// Structured logging: every record is one line of compact JSON on the
// process's original standard error.
//
// A record has a level, a message and key/value pairs. Pairs are given as a
// flat list of alternating keys and values, the way callers of our log calls
// think of them:
//
//   logger.Info("sending query", {"query", body});
//   logger.Error("request error", {"statusCode", status, "error", text});
//
// The line holds "@level", "@message" and "@timestamp", then the logger's
// fixed pairs, then the call's pairs; where a key repeats the later value
// wins (so a call pair named "@message" replaces the message). Members are
// written in ascending byte order of their keys, and a line never shares a
// write(2) call in a way that could split it (see below); a failed write
// loses the record.
//
// Irregular calls never fail: an odd number of elements writes the last one
// under "EXTRA_VALUE_AT_END"; a key that is not text is turned into text; a
// value without a JSON form (NaN, an infinity, LogValue::Unserializable())
// reduces the record to the three "@" members plus "@warn".
//
// Two root loggers exist: DefaultLogger() (debug and up) and ServingLogger()
// (trace and up, with a lock of its own). Both write to a duplicate of file
// descriptor 2 taken by InitLogOutput(), so redirecting fd 2 later does not
// move the log output. That stream is written in batches (see
// BatchedLineWriter): a trace, debug or info record reaches it within a few
// milliseconds, a warning or error at once together with everything before
// it, and FlushLogOutput() writes whatever is still held.
//
// This file holds the loggers and their values; the records' time and the
// texts of times and durations are in log_time.h, the compact form in which
// a record waits for its line in log_record.h, and where lines go in
// log_sink.h.
//
// Thread-safety: Logger is an immutable value; any number of threads may log
// through the same or derived loggers concurrently. Loggers derived from one
// root share that root's lock, so their lines never interleave.
#ifndef QUARNIX_DIAGNOSTICS_LOG_H_
#define QUARNIX_DIAGNOSTICS_LOG_H_

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnix {

enum class LogLevel : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "trace", "debug", "info", "warn" or "error".
std::string_view LogLevelName(LogLevel level);

// Already-encoded JSON text logged as is, for records with named fields that
// render themselves (for example a settings record's JSON form). An empty
// text logs null.
struct LogJson {
  std::string json;
};

// One element of a pair list: a key or a value. A LogValue only refers to the
// text, list, error or JSON it was made from, so it must not outlive the
// expression that built it; pass pair lists directly to the log calls.
class LogValue {
 public:
  enum class Kind {
    kNull,  // null (an absent record, a null text pointer, an ok Error)
    kText,
    kInt,
    kUint,
    kDouble,
    kBool,
    kTextList,
    kError,
    kJson,
    kUnserializable,  // has no JSON form
  };

  LogValue(std::nullptr_t) : kind_(Kind::kNull) {}                  // NOLINT: implicit by design
  LogValue(std::string_view s) : kind_(Kind::kText), text_(s) {}    // NOLINT
  LogValue(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  LogValue(const char* s)                                           // NOLINT
      : kind_(s == nullptr ? Kind::kNull : Kind::kText), text_(s == nullptr ? "" : s) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, char>) LogValue(I v) : kind_(Kind::kInt), int_(v) {}  // NOLINT
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) LogValue(I v) : kind_(Kind::kUint), uint_(v) {}  // NOLINT
  LogValue(double v) : kind_(Kind::kDouble), double_(v) {}                                                    // NOLINT
  LogValue(float v) : kind_(Kind::kDouble), double_(v) {}                                                     // NOLINT
  LogValue(bool v) : kind_(Kind::kBool), bool_(v) {}                                                          // NOLINT
  LogValue(const std::vector<std::string>& v) : kind_(Kind::kTextList), list_(&v) {}                          // NOLINT
  LogValue(const Error& e)                                                                                    // NOLINT
      : kind_(e.ok() ? Kind::kNull : Kind::kError), error_(&e) {}
  LogValue(const LogJson& j) : kind_(Kind::kJson), json_(&j) {}  // NOLINT

  // A value that has no JSON form; logging it makes the record a "@warn" one.
  static LogValue Unserializable() { return LogValue(Kind::kUnserializable); }

  Kind kind() const { return kind_; }
  // The text of a kText value; empty for the other kinds.
  std::string_view text() const { return kind_ == Kind::kText ? text_ : std::string_view(); }

  // Appends the value's JSON form. Returns false, appending nothing, when it
  // has none.
  bool AppendJson(std::string& out) const;
  // Appends the value's plain text form: texts as they are, numbers in their
  // JSON form, errors by message, lists as their JSON form.
  void AppendText(std::string& out) const;

 private:
  explicit LogValue(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string_view text_;
  union {
    int64_t int_;
    uint64_t uint_;
    double double_;
    bool bool_;
    const std::vector<std::string>* list_;
    const Error* error_;
    const LogJson* json_;
  };
};

// A list of key/value pairs owned by the caller, with each value already
// rendered; use it where pairs are collected before a logger is derived.
// Not thread-safe while being built; immutable use is.
class LogFields {
 public:
  LogFields() = default;
  // Adds one pair; a later pair with the same key replaces the earlier one.
  void Add(std::string_view key, const LogValue& value);
  // Adds the elements of a flat key/value list under the irregular-call rules.
  void AddAll(std::span<const LogValue> elements);
  // Adds every pair of `other`, its values replacing those of equal keys.
  void Merge(const LogFields& other);

  bool empty() const { return entries_.empty(); }
  bool serializable() const { return serializable_; }

  struct Entry {
    std::string key;
    std::string json;
  };
  // Sorted by key, unique keys.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  void Put(std::string_view key, std::string json);

  std::vector<Entry> entries_;
  bool serializable_ = true;
};

class Logger {
 public:
  // The logger of the default root (see DefaultLogger()); so a
  // default-constructed Logger member is always usable.
  Logger();

  void Trace(std::string_view message, std::initializer_list<LogValue> pairs = {}) const {
    Log(LogLevel::kTrace, message, pairs);
  }
  void Debug(std::string_view message, std::initializer_list<LogValue> pairs = {}) const {
    Log(LogLevel::kDebug, message, pairs);
  }
  void Info(std::string_view message, std::initializer_list<LogValue> pairs = {}) const {
    Log(LogLevel::kInfo, message, pairs);
  }
  void Warn(std::string_view message, std::initializer_list<LogValue> pairs = {}) const {
    Log(LogLevel::kWarn, message, pairs);
  }
  void Error(std::string_view message, std::initializer_list<LogValue> pairs = {}) const {
    Log(LogLevel::kError, message, pairs);
  }
  void Log(LogLevel level, std::string_view message, std::initializer_list<LogValue> pairs) const {
    Log(level, message, std::span<const LogValue>(pairs.begin(), pairs.size()));
  }
  // The general form, for pair lists built at run time.
  void Log(LogLevel level, std::string_view message, std::span<const LogValue> pairs) const;

  // True when records of `level` are written; lets callers skip costly work.
  bool Enabled(LogLevel level) const;

  // A logger with the given pairs added to its fixed pairs (a key given again
  // replaces the earlier value). The parent is unchanged; output, lock and
  // minimum level stay shared with it.
  Logger Derive(std::initializer_list<LogValue> pairs) const {
    return Derive(std::span<const LogValue>(pairs.begin(), pairs.size()));
  }
  Logger Derive(std::span<const LogValue> pairs) const;
  Logger Derive(const LogFields& fields) const;

  // A new root logger writing to `fd` with its own lock; the caller keeps
  // `fd` open for the logger's lifetime. For tools and tests.
  static Logger ForFd(int fd, LogLevel min_level);

  struct Sink;  // output, lock and minimum level; defined in log_sink.h

 private:
  Logger(std::shared_ptr<Sink> sink, std::shared_ptr<const LogFields> fixed)
      : sink_(std::move(sink)), fixed_(std::move(fixed)) {}

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const LogFields> fixed_;  // never null
  friend const Logger& DefaultLogger();
  friend const Logger& ServingLogger();
};

// Takes the duplicate of file descriptor 2 that all log output goes to, once
// per process (later calls do nothing), and stops SIGPIPE from ending the
// process when that stream's reader has gone. The entry point calls it first
// thing; the root loggers call it themselves on first use.
void InitLogOutput();

// Writes every record of the root loggers still held in memory. Returning
// from main and std::exit do it by themselves; call it before std::_Exit,
// and before writing plain text to standard error so that it follows the
// records logged before it.
void FlushLogOutput();

// Writes `text` and a line feed as one plain-text line outside the record
// format (the trace pipeline's error reports) to the log stream, at once and
// after every record before it; under a LogCapture into the capture.
void WritePlainLogLine(std::string_view text);

// The default root logger: minimum level debug, no fixed pairs. One
// instance, never destroyed, so that a call costs no reference counting.
const Logger& DefaultLogger();
// The serving root logger of the handshake and RPC serving code: minimum
// level trace, same output, a lock of its own. Never destroyed either.
const Logger& ServingLogger();

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_LOG_H_
