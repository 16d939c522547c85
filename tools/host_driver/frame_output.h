// How the host driver shows results: data frames as aligned text tables or
// as JSON, one cell at a time; a logs frame (frame metadata type
// "log-lines") as log lines, and a time-series frame (type
// "timeseries-multi") as a table under its series' name and labels.
//
// Cells: times as RFC 3339 in UTC, numbers in their shortest exact form,
// truth values as true/false, absent values of nullable fields as null.
// In tables, texts have control characters shown as blanks and are cut to
// the column width limit with "..."; numbers are aligned to the right.
//
// All functions are pure and thread-safe.
#ifndef QUARNIX_TOOLS_HOST_DRIVER_FRAME_OUTPUT_H_
#define QUARNIX_TOOLS_HOST_DRIVER_FRAME_OUTPUT_H_

#include <cstddef>
#include <string>

#include "base/json_writer.h"
#include "frames/frame.h"

namespace quarnix::driver {

struct TableOptions {
  size_t max_rows = 50;   // 0: all rows
  size_t max_width = 48;  // widest column in characters; 0: no limit
};

// The cell's text as the table shows it (before cutting to width).
std::string CellText(const Field& field, size_t row);

// The frame as a table: a title line, the header with field names and kinds,
// the rows, and a note when rows were left out.
std::string FormatTable(const Frame& frame, const TableOptions& options);

// A logs frame as log lines: a title line, then per row its time, its level
// ("severity", padded; left out when the frame has none) and its "body",
// controls shown as blanks, not cut; a note when rows were left out.
std::string FormatLogLines(const Frame& frame, const TableOptions& options);

// A time-series frame: a title line with the series' name and labels
// (name{label="value", ...}), then the table of its points.
std::string FormatSeries(const Frame& frame, const TableOptions& options);

// The frame as its frame metadata's type asks: FormatLogLines for
// "log-lines", FormatSeries for "timeseries-multi", else FormatTable.
std::string FormatFrame(const Frame& frame, const TableOptions& options);

// {"name":..,"refId":..,"meta":{..},"fields":[{"name":..,"type":"Float64",
// "labels":{..},"values":[..]}..]} with every row; "meta" only when the frame
// has frame metadata.
void WriteFrameJson(JsonWriter& out, const Frame& frame);

}  // namespace quarnix::driver

#endif  // QUARNIX_TOOLS_HOST_DRIVER_FRAME_OUTPUT_H_
