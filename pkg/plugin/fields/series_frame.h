// The time-series format: an answer as the time series that panels draw and
// alert rules evaluate (the host's data-plane type "timeseries-multi",
// version 0.1), built from the table frame that metricsFrame or
// ReadMetricsFrame made of the answer.
//
// The answer's first time column is the time; each number column is a value;
// the text columns are labels; truth values and further time columns are left
// out. Each distinct set of labels (the row's texts by column name, null
// cells left out) is one series. There is one frame per value column and
// series, value columns in answer order and, within one, series in the order
// in which their first row comes; each frame carries the frame metadata
//   {"type":"timeseries-multi","typeVersion":[0,1],"executedQueryString":<the query text as sent>}
// and two fields: "time" (Time) and one named after the value column
// (Float64) carrying the series' labels as field labels (none when the answer
// has no text column), with the series' rows in ascending time order (rows of
// one time in answer order) and without the rows whose value was null. The
// frame is named after the value column. An answer without rows gives one
// empty frame per value column.
//
// An answer without a time column, or without a number column, fails with
//   the time_series format needs a time column (of type timestamp), and the answer has none
//   the time_series format needs a number column, and the answer has none
//
// Thread-safety: thread-safe; shares no state.
#ifndef QUARNIX_PKG_PLUGIN_FIELDS_SERIES_FRAME_H_
#define QUARNIX_PKG_PLUGIN_FIELDS_SERIES_FRAME_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "frames/frame.h"

namespace quarnix {

// The time-series frames of the table frame `table` (its reference ID kept),
// whose answer's null cells are `null_cells` (NullCells of
// metrics_frame.h). `table` must have fields of one length.
Result<std::vector<std::unique_ptr<Frame>>> SeriesFrames(const Frame& table, std::span<const uint64_t> null_cells,
                                                         std::string_view executed_query);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_FIELDS_SERIES_FRAME_H_
