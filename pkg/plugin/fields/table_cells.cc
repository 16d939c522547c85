/*
 * Finds columns of a table frame by kind or name, remembers which cells were null and turns cells
 * into text. AppendCellText copies texts straight from the field and sends the other kinds through
 * WriteCellText and a buffer on the stack.
 */
#include "pkg/plugin/fields/table_cells.h"

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace quarnix {

NullCellSet::NullCellSet(std::span<const uint64_t> null_cells, const Frame& table) : columns_(table.fields().size()) {
  // Both vectors stay empty here, which Contains and AnyIn read as no nulls.
  if (null_cells.empty()) return;
  null_.append(table.Rows() * columns_, 0);
  any_in_.assign(columns_, 0);
  for (uint64_t cell : null_cells) {
    // Drops numbers past the table. A table without columns has size 0, so the remainder below
    // never divides by zero. With 3 columns, cell 7 is row 2, column 1.
    if (cell >= null_.size()) continue;
    null_[cell] = 1;
    any_in_[cell % columns_] = 1;
  }
}

std::optional<size_t> FirstColumnOfKind(const Frame& table, FieldKind kind) {
  for (size_t i = 0; i < table.fields().size(); ++i) {
    if (table.fields()[i]->kind() == kind) return i;
  }
  return std::nullopt;
}

std::optional<size_t> ColumnNamed(const Frame& table, std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (size_t i = 0; i < table.fields().size(); ++i) {
    if (EqualsIgnoreCase(table.fields()[i]->name(), name)) return i;
  }
  return std::nullopt;
}

char* WriteCellText(const Field& field, size_t row, char* p) {
  switch (BaseKind(field.kind())) {
    case FieldKind::kBool: return CopyText(p, field.BoolAt(row) ? "true" : "false");
    case FieldKind::kTime: return CopyText(p, FormatRfc3339(field.TimeAt(row)));
    case FieldKind::kFloat64: {
      const double v = field.Float64At(row);
      char* const end = WriteJsonNumber(p, v);
      // No end means that JSON has no form for the number; v != v holds just for NaN.
      return end != nullptr ? end : CopyText(p, v != v ? "NaN" : v > 0 ? "+Inf" : "-Inf");
    }
    default: return p;  // texts are written by the caller; the table frame holds no other kinds
  }
}

void AppendCellText(const Field& field, size_t row, std::string& out) {
  const FieldKind kind = BaseKind(field.kind());
  if (kind == FieldKind::kString || kind == FieldKind::kJson) {
    out.append(field.TextAt(row));
    return;
  }
  char buf[kMaxCellTextBytes];
  out.append(buf, WriteCellText(field, row, buf));
}

}  // namespace quarnix
