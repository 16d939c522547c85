// The plugin's log records as a test reads them from its standard error.
#ifndef QUARNIX_TESTS_E2E_STDERR_RECORDS_H_
#define QUARNIX_TESTS_E2E_STDERR_RECORDS_H_

#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/testing/log_capture.h"
#include "tests/e2e/plugin_process.h"

namespace quarnix::e2e {

// The first record written so far whose message is `message`; lines that
// are not records are passed over.
inline std::optional<LogRecord> FindStderrRecord(PluginProcess& process, std::string_view message) {
  for (const std::string& line : process.StderrLines()) {
    Result<LogRecord> record = LogRecord::Parse(line);
    if (record.ok() && record->message() == message) return std::move(*record);
  }
  return std::nullopt;
}

}  // namespace quarnix::e2e

#endif  // QUARNIX_TESTS_E2E_STDERR_RECORDS_H_
