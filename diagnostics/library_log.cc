/*
 * Feeds the lines of two libraries into the structured logger. The installed handlers translate
 * each library's severity to a LogLevel and pass the line to that library's own LibraryLog, which
 * asks its LineBudget for a grant before writing. The budgets are separate, so a flood from one
 * library takes nothing from the other.
 */
#include "diagnostics/library_log.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "diagnostics/log.h"

namespace quarnix {

namespace {

// One library's logger and budget, made on its first line and never
// destroyed: the libraries may log while the process exits.
struct LibraryLog {
  explicit LibraryLog(std::string_view module)
      : logger(DefaultLogger().Derive({"@module", module})), budget(kLibraryRecordsPerSecond) {}

  // Writes the line as a record within the budget; `always` skips the budget.
  void Write(LogLevel level, const char* file, int line, std::string_view message, bool always = false) {
    // Tested before the budget, so lines below the logger's level neither use up the second's
    // allowance nor count as dropped.
    if (!logger.Enabled(level)) return;
    // Take has released its lock by the time anything is logged. A line with `always` leaves the
    // dropped count for a later grant to report.
    const LineBudget::Grant grant = always ? LineBudget::Grant{true, 0} : budget.Take(std::chrono::steady_clock::now());
    if (!grant.write) return;
    // This warning is not charged to the budget, so a full second can yield 20 records and one
    // warning.
    if (grant.dropped_before > 0) logger.Warn("library log lines dropped", {"dropped", grant.dropped_before});
    std::string_view source = file != nullptr ? file : "";
    // Keeps what follows the last slash: "src/core/lib/c.cc" becomes "c.cc"; a name without a
    // slash stays whole.
    if (const size_t slash = source.rfind('/'); slash != std::string_view::npos) source.remove_prefix(slash + 1);
    logger.Log(level, message, {"@caller", StrCat(source, ":", line)});
  }

  const Logger logger;
  LineBudget budget;
};

LibraryLog& ProtobufLog() {
  static LibraryLog* log = new LibraryLog("libprotobuf");
  return *log;
}

LibraryLog& GrpcLog() {
  static LibraryLog* log = new LibraryLog("grpc");
  return *log;
}

void OnProtobufLine(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: ProtobufLog().Write(LogLevel::kInfo, file, line, message); break;
    case google::protobuf::LOGLEVEL_WARNING: ProtobufLog().Write(LogLevel::kWarn, file, line, message); break;
    case google::protobuf::LOGLEVEL_ERROR: ProtobufLog().Write(LogLevel::kError, file, line, message); break;
    case google::protobuf::LOGLEVEL_FATAL:
      // The library ends the process after this line: it must be seen.
      ProtobufLog().Write(LogLevel::kError, file, line, message, /*always=*/true);
      FlushLogOutput();
      break;
  }
}

void OnGrpcLine(gpr_log_func_args* args) {
  // Stands for severities the switch does not list.
  LogLevel level = LogLevel::kError;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: level = LogLevel::kDebug; break;
    case GPR_LOG_SEVERITY_INFO: level = LogLevel::kInfo; break;
    case GPR_LOG_SEVERITY_ERROR: level = LogLevel::kError; break;
  }
  GrpcLog().Write(level, args->file, args->line, args->message != nullptr ? args->message : "");
}

}  // namespace

void RouteLibraryLogs() {
  google::protobuf::SetLogHandler(&OnProtobufLine);
  gpr_set_log_function(&OnGrpcLine);
}

LineBudget::Grant LineBudget::Take(std::chrono::steady_clock::time_point now) {
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  MutexLock lock(mu_);
  // A new second starts from zero, so unused allowance is not carried over, while dropped_
  // survives until a grant reports it.
  if (second != second_) {
    second_ = second;
    used_ = 0;
  }
  if (used_ >= per_second_) {
    ++dropped_;
    return {};
  }
  ++used_;
  // Reads and clears the count in one step under the lock, so each dropped line is reported once.
  return {true, std::exchange(dropped_, 0)};
}

}  // namespace quarnix
