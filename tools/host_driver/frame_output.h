// How the host driver shows results: data frames as aligned text tables or
// as JSON, one cell at a time.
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

// {"name":..,"refId":..,"fields":[{"name":..,"type":"Float64","labels":{..},
// "values":[..]}..]} with every row.
void WriteFrameJson(JsonWriter& out, const Frame& frame);

}  // namespace quarnix::driver

#endif  // QUARNIX_TOOLS_HOST_DRIVER_FRAME_OUTPUT_H_
