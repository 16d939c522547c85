// The columns and cells of a table frame (the frame metricsFrame builds)
// read back for the frames of the other formats: which column is which, which
// cells were null in the answer, and a cell's value as text (the lines,
// levels and labels of the logs format, the labels of the time series).
//
// Thread-safety: all functions are thread-safe; they share no state.
#ifndef QUARNIX_PKG_PLUGIN_FIELDS_TABLE_CELLS_H_
#define QUARNIX_PKG_PLUGIN_FIELDS_TABLE_CELLS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/page_vector.h"
#include "frames/frame.h"

namespace quarnix {

// Which cells of a table frame were null in the answer, from the answer's
// NullCells (metrics_frame.h). Answers with nulls take one byte a cell, so
// that a lookup costs the same wherever the cell lies.
class NullCellSet {
 public:
  NullCellSet(std::span<const uint64_t> null_cells, const Frame& table);

  bool Contains(size_t row, size_t column) const { return !null_.empty() && null_[row * columns_ + column] != 0; }
  // Whether any cell of `column` was null.
  bool AnyIn(size_t column) const { return column < any_in_.size() && any_in_[column] != 0; }

 private:
  PageVector<uint8_t> null_;     // by row * columns_ + column; empty without nulls
  std::vector<uint8_t> any_in_;  // by column; empty without nulls
  size_t columns_;
};

// The position of the first field of `table` of kind `kind`.
std::optional<size_t> FirstColumnOfKind(const Frame& table, FieldKind kind);

// The position of the first field of `table` named `name` without regard to
// letter case; none for the empty name.
std::optional<size_t> ColumnNamed(const Frame& table, std::string_view name);

// Appends the value of `field` at `row` as text: a text as it is, a number
// in its shortest exact form ("3", "12.5", "NaN", "+Inf"), a truth value as
// true or false, a time in RFC 3339 in UTC (FormatRfc3339 of base/time_text.h:
// "2024-01-23T10:00:00Z", "2024-01-23T10:00:00.250Z").
void AppendCellText(const Field& field, size_t row, std::string& out);
// The same for a cell that is not a text, written at `p`, which has room for
// kMaxCellTextBytes bytes; returns the end of what was written.
inline constexpr size_t kMaxCellTextBytes = 40;
char* WriteCellText(const Field& field, size_t row, char* p);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_FIELDS_TABLE_CELLS_H_
