// The conversion of a search answer into the data frame the host receives.
//
// Each column of the answer becomes one field whose kind getTypeArray picks
// from the column's type name; each row is normalised (nulls become the
// field kind's empty value, epoch milliseconds become time points) and
// appended, cell i to field i. The rows are walked once, straight from the
// parsed answer into the typed columns: the columns are sized beforehand (the
// row count, and for String fields the text bytes that the decoded answer has
// summed), and values reach them in batches through bulk appends.
//
// Cells that have no meaning for their field fail the conversion rather than
// being guessed at, so the query's result carries an error instead of wrong
// values. Rows and columns are counted from 0, as in the frame's own messages:
//   cannot convert the search answer: row 3, column 2 "t": null does not fit a Time field
//   cannot convert the search answer: row 3, column 1 "bytes": string "x" does not fit a Float64 field
//   cannot convert the search answer: row 3, column 2 "t": number 1e+300 is outside the time range of a Time field
//   cannot convert the search answer: row 3 has more cells than the answer has columns (5 > 4)
// That covers a null in a Time field, any cell whose JSON kind does not fit
// its field (a number or boolean in a String field; a string, boolean, array
// or object in a Float64, Time or Bool field; a number in a Bool field), a
// timestamp whose instant a signed 64-bit nanosecond count cannot hold, and a
// row longer than the column list (any non-empty row when there are no
// columns). A row SHORTER than the column list is appended as far as it goes:
// the later fields do not grow, and the frame's length check fails when the
// frame is encoded.
//
// Thread-safety: all functions are thread-safe; they share no state.
#ifndef QUARNIX_PKG_PLUGIN_FIELDS_METRICS_FRAME_H_
#define QUARNIX_PKG_PLUGIN_FIELDS_METRICS_FRAME_H_

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "frames/frame.h"
#include "pkg/plugin/client/query_response.h"

namespace quarnix {

// The field kind for a column type name, compared exactly (case-sensitive):
//   "bool", "boolean"                                          -> Bool
//   "int4", "int8", "double", "float4", "float8", "decimal"    -> Float64
//   "timestamp"                                                -> Time
//   anything else ("str", "ip4", "int16", "Timestamp", "")     -> String
FieldKind getTypeArray(std::string_view type_name);

// One cell of a row while it is converted: its JSON kind and value, or the
// time point it has become. Texts point into the parsed answer.
struct Cell {
  enum class Kind : uint8_t { kNull, kNumber, kString, kBool, kArray, kObject, kTime };

  Kind kind = Kind::kNull;
  bool truth = false;      // kBool
  double number = 0;       // kNumber
  int64_t unix_nanos = 0;  // kTime
  std::string_view text;   // kString
};

// Rewrites the cells of one row in place for the fields they go to (cell i
// to field i; cells beyond the fields are left alone):
//   1. a null cell becomes 0 for a Float64 or Int64 field, the empty text for
//      a String field and false for a Bool field; for other kinds (Time
//      included) it stays null;
//   2. a number cell of a Time field (epoch milliseconds f) becomes the time
//      point s seconds plus m milliseconds after the epoch, where
//      s = trunc(f / 1000) and m = trunc(f - s * 1000); fractions of a
//      millisecond are dropped. Other cells of Time fields stay as they are.
// Fails, naming the column, when a timestamp lies outside the range that a
// signed 64-bit count of nanoseconds holds (about the years 1677 to 2262).
Error normalizeRow(const std::vector<std::unique_ptr<Field>>& fields, std::span<Cell> row);

// Epoch milliseconds f as the Unix nanoseconds of a Time field (rule 2
// above); false when the instant does not fit a signed 64-bit nanosecond
// count.
bool MillisToUnixNanos(double f, int64_t& out);

// The cells of an answer that were null, each as row * columns + column, in
// ascending order: what the frame's fields no longer show once a null has
// become 0, the empty text or false, kept for the frames that leave nulls
// out (logs_frame.h, series_frame.h).
using NullCells = std::vector<uint64_t>;

// Builds the frame `name` with reference ID `refId` from the answer: one
// field per column in metadata order, named after the column (the column's
// Index is not consulted), then every row. No columns and no rows give a
// frame without fields; columns and no rows give empty fields. Fails as
// described at the top of this file. With `nulls`, the answer's null cells
// are added to it.
Result<std::unique_ptr<Frame>> metricsFrame(std::string_view name, const QueryResponse& response,
                                            std::string_view refId, NullCells* nulls = nullptr);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_FIELDS_METRICS_FRAME_H_
