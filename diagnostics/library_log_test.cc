/*
 * Checks the log routing from end to end and the budget on its own. The first test installs the
 * real handlers, logs through both libraries' own interfaces and looks the records up in a
 * capture. The second drives a LineBudget with made-up time points, so it needs no waiting and
 * does not depend on the machine's speed.
 */
#include "diagnostics/library_log.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/testing/log_capture.h"

namespace quarnix {
namespace {

using namespace std::chrono_literals;

TEST(LibraryLog, EachLibrarysLinesBecomeRecordsOfTheirLevel) {
  RouteLibraryLogs();
  // gRPC filters by verbosity before calling the handler, so the debug and info lines would not
  // arrive without this.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  LogCapture capture;
  using google::protobuf::internal::LogFinisher;
  using google::protobuf::internal::LogMessage;
  // Assigning to a LogFinisher is what completes the message and hands it to the handler. Three
  // lines per library stay well under the budget of 20, so none is dropped.
  LogFinisher() = LogMessage(google::protobuf::LOGLEVEL_INFO, "google/protobuf/a.cc", 1) << "pb info";
  LogFinisher() = LogMessage(google::protobuf::LOGLEVEL_WARNING, "google/protobuf/b.cc", 2) << "pb warning";
  LogFinisher() = LogMessage(google::protobuf::LOGLEVEL_ERROR, "google/protobuf/wire_format_lite.cc", 618)
                  << "String field 'pluginv2.User.name' contains invalid UTF-8 data";
  gpr_log("src/core/lib/c.cc", 3, GPR_LOG_SEVERITY_DEBUG, "grpc %s", "debug");
  gpr_log("src/core/lib/d.cc", 4, GPR_LOG_SEVERITY_INFO, "grpc %s", "info");
  gpr_log("/abs/src/core/e.cc", 5, GPR_LOG_SEVERITY_ERROR, "grpc %s", "error");
  // Verbosity is global to the process, so it is lowered again for whatever runs next.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);

  struct Want {
    std::string message;
    std::string level;
    std::string module;
    std::string caller;
  };
  const Want wants[] = {
      {"pb info", "info", "libprotobuf", "a.cc:1"},
      {"pb warning", "warn", "libprotobuf", "b.cc:2"},
      {"String field 'pluginv2.User.name' contains invalid UTF-8 data", "error", "libprotobuf",
       "wire_format_lite.cc:618"},
      {"grpc debug", "debug", "grpc", "c.cc:3"},
      {"grpc info", "info", "grpc", "d.cc:4"},
      {"grpc error", "error", "grpc", "e.cc:5"},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.message);
    std::optional<LogRecord> record = capture.Find(want.message);
    // An ASSERT, since the lines below dereference the record.
    ASSERT_TRUE(record.has_value()) << capture.Text();
    EXPECT_EQ(record->level(), want.level);
    EXPECT_EQ(record->String("@module"), want.module);
    EXPECT_EQ(record->String("@caller"), want.caller);
  }
}

// A flood of lines costs at most the budget's records a second; what was
// dropped is counted in the next record's second.
TEST(LibraryLog, TheBudgetBoundsTheRecordsOfEachSecond) {
  LineBudget budget(3);
  // Starts exactly on a second, so offsets 0 to 999 ms share second 1000 and 1000 ms opens second
  // 1001.
  const std::chrono::steady_clock::time_point start{std::chrono::seconds(1000)};
  struct Step {
    std::chrono::milliseconds at;
    bool write;
    uint64_t dropped_before;
  };
  const Step steps[] = {
      {0ms, true, 0},     {100ms, true, 0},  {200ms, true, 0},   // the second's three
      {300ms, false, 0},  {999ms, false, 0},                     // dropped
      {1000ms, true, 2},  {1001ms, true, 0}, {1500ms, true, 0},  // a new second reports them
      {1600ms, false, 0}, {5000ms, true, 1},                     // and so on, after a pause too
  };
  // The steps share one budget, so their order matters: the drops at 300 and 999 ms are the 2
  // reported at 1000 ms.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    const LineBudget::Grant grant = budget.Take(start + step.at);
    EXPECT_EQ(grant.write, step.write);
    EXPECT_EQ(grant.dropped_before, step.dropped_before);
  }
}

}  // namespace
}  // namespace quarnix
