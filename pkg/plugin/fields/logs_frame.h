// The logs format: an answer as the log lines that the host's logs view
// shows (its data-plane type "log-lines", version 0.0), built from the table
// frame that metricsFrame or ReadMetricsFrame made of the answer. The time,
// message and level columns move from the table into the logs frame
// as they are, without a copy.
//
// One frame, with frame metadata
//   {"type":"log-lines","typeVersion":[0,0],"preferredVisualisationType":"logs",
//    "executedQueryString":<the query text as sent to the service>}
// and these fields, in this order:
//   timestamp  Time    the time column: the one LogColumnNames::time names
//                      when the answer has it as a time column, else the
//                      answer's first time column
//   body       String  the message column's value: the column
//                      LogColumnNames::message names when the answer has
//                      it, else the first text column named "message" or
//                      "msg" (any letter case); without a message column
//                      the row's columns other than the time column as
//                      logfmt pairs in answer order,
//                      name=value, a value quoted with " when it holds a
//                      blank, a control character, a quote or =, and then
//                      escaped (\" \\ \n \r \t \u00XX); null cells left out
//   severity   String  only when there is a level column: the one
//                      LogColumnNames::level names, else the first text
//                      column named "level" or "severity" (any letter case)
//   id         String  16 hex digits of a hash of the row as this frame
//                      shows it (its time, body, severity and labels),
//                      with "_1", "_2"... added for the
//                      second, third... row of the frame with the same hash:
//                      unique within the frame, the same for the same row of
//                      the same answer
//   labels     Json    per row an object of the columns other than the time,
//                      message and level columns, in answer order, each
//                      value as text (table_cells.h), null cells left out
// Column names are matched without regard to letter case; a setting that
// names no column of the answer is as if it were not set.
//
// An answer without a time column fails with
//   the logs format needs a time column (of type timestamp), and the answer has none
//
// Thread-safety: thread-safe; shares no state.
#ifndef QUARNIX_PKG_PLUGIN_FIELDS_LOGS_FRAME_H_
#define QUARNIX_PKG_PLUGIN_FIELDS_LOGS_FRAME_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "frames/frame.h"

namespace quarnix {

// The data source's choice of the columns of its log lines; empty: the
// rules above.
struct LogColumnNames {
  std::string time;
  std::string message;
  std::string level;
};

// The logs frame `name` of the table frame `table` (its reference ID kept),
// whose answer's null cells are `null_cells` (NullCells of
// metrics_frame.h). `table` must have fields of one length; it is used up.
Result<std::unique_ptr<Frame>> LogsFrame(std::string_view name, std::unique_ptr<Frame> table,
                                         std::span<const uint64_t> null_cells, const LogColumnNames& columns,
                                         std::string_view executed_query);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_FIELDS_LOGS_FRAME_H_
