#include "pkg/plugin/fields/metrics_frame.h"

#include <cmath>

#include "base/json.h"
#include "base/strings.h"

namespace quarnix {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::string_view kFailurePrefix = "cannot convert the search answer: ";

std::string columnText(const std::vector<std::unique_ptr<Field>>& fields, size_t i) {
  return StrCat("column ", i, " ", GoQuote(fields[i]->name()));
}

// Epoch milliseconds to Unix nanoseconds: s = trunc(f / 1000) and
// m = trunc(f - s * 1000), both in floating point, then s seconds plus m
// milliseconds. False when the instant does not fit an int64 nanosecond count
// (never undefined behaviour: every conversion is range-checked first).
bool millisToUnixNanos(double f, int64_t& out) {
  const double secondsF = std::trunc(f / 1000);
  // |s| <= 9223372036 is necessary for s * 1e9 to fit; the sums are checked
  // below. The comparison also refuses NaN.
  if (!(std::fabs(secondsF) <= 9223372036.0)) return false;
  const int64_t s = static_cast<int64_t>(secondsF);
  const int64_t m = static_cast<int64_t>(std::trunc(f - secondsF * 1000));  // |m| < 1000
  int64_t secondsNs = 0;
  int64_t millisNs = m * 1000000;
  if (__builtin_mul_overflow(s, int64_t{1000000000}, &secondsNs)) return false;
  return !__builtin_add_overflow(secondsNs, millisNs, &out);
}

// Appends the normalised cells to their fields; a cell that does not fit its
// field fails with a message naming the column.
Error appendRow(const std::vector<std::unique_ptr<Field>>& fields, std::span<const Cell> row) {
  for (size_t i = 0; i < row.size(); ++i) {
    Field& field = *fields[i];
    const Cell& cell = row[i];
    Error err;
    bool fits = true;
    switch (field.kind()) {
      case FieldKind::kFloat64:
        fits = cell.kind == Cell::Kind::kNumber;
        if (fits) err = field.AppendFloat64(cell.number);
        break;
      case FieldKind::kString:
        fits = cell.kind == Cell::Kind::kString;
        if (fits) err = field.AppendString(cell.text);
        break;
      case FieldKind::kBool:
        fits = cell.kind == Cell::Kind::kBool;
        if (fits) err = field.AppendBool(cell.truth);
        break;
      case FieldKind::kTime:
        fits = cell.kind == Cell::Kind::kTime;
        if (fits) err = field.AppendTime(cell.unixNanos);
        break;
      default:
        fits = false;
        break;
    }
    if (!fits) {
      return Error::New(StrCat(columnText(fields, i), ": ", DescribeJsonFound(cell.source),
                               " does not fit a ", FieldKindName(field.kind()), " field"));
    }
    if (err) return err;
  }
  return Error();
}

// The text bytes each String field will receive, so that its buffer is sized
// once. A cheap walk: it reads the tape and the string lengths, not the texts.
std::vector<size_t> textBytesPerField(const std::vector<std::unique_ptr<Field>>& fields,
                                      const ResponseRows& rows) {
  std::vector<size_t> bytes(fields.size(), 0);
  std::vector<uint8_t> isText(fields.size(), 0);
  bool anyText = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    isText[i] = fields[i]->kind() == FieldKind::kString;
    anyText = anyText || isText[i];
  }
  if (!anyText) return bytes;
  for (ResponseRow row : rows) {
    size_t i = 0;
    for (element cell : row) {
      if (i == fields.size()) break;
      if (isText[i] && cell.type() == element_type::STRING) {
        bytes[i] += cell.get_string_length().value_unsafe();
      }
      ++i;
    }
  }
  return bytes;
}

}  // namespace

FieldKind getTypeArray(std::string_view typeName) {
  if (typeName == "bool" || typeName == "boolean") return FieldKind::kBool;
  if (typeName == "int4" || typeName == "int8" || typeName == "double" || typeName == "float4" ||
      typeName == "float8" || typeName == "decimal") {
    return FieldKind::kFloat64;
  }
  if (typeName == "timestamp") return FieldKind::kTime;
  return FieldKind::kString;
}

Cell Cell::FromJson(element value) {
  Cell cell;
  cell.source = value;
  switch (value.type()) {
    case element_type::INT64:
      cell.kind = Kind::kNumber;
      cell.number = static_cast<double>(value.get_int64().value_unsafe());
      break;
    case element_type::UINT64:
      cell.kind = Kind::kNumber;
      cell.number = static_cast<double>(value.get_uint64().value_unsafe());
      break;
    case element_type::DOUBLE:
      cell.kind = Kind::kNumber;
      cell.number = value.get_double().value_unsafe();
      break;
    case element_type::STRING:
      cell.kind = Kind::kString;
      cell.text = value.get_string().value_unsafe();
      break;
    case element_type::BOOL:
      cell.kind = Kind::kBool;
      cell.truth = value.get_bool().value_unsafe();
      break;
    case element_type::ARRAY:
      cell.kind = Kind::kArray;
      break;
    case element_type::OBJECT:
      cell.kind = Kind::kObject;
      break;
    case element_type::NULL_VALUE:
      cell.kind = Kind::kNull;
      break;
  }
  return cell;
}

Error normalizeRow(const std::vector<std::unique_ptr<Field>>& fields, std::span<Cell> row) {
  const size_t n = std::min(row.size(), fields.size());
  for (size_t i = 0; i < n; ++i) {
    Cell& cell = row[i];
    if (cell.kind != Cell::Kind::kNull) continue;
    switch (fields[i]->kind()) {
      case FieldKind::kFloat64:
      case FieldKind::kInt64:
        cell.kind = Cell::Kind::kNumber;
        cell.number = 0;
        break;
      case FieldKind::kString:
        cell.kind = Cell::Kind::kString;
        cell.text = {};
        break;
      case FieldKind::kBool:
        cell.kind = Cell::Kind::kBool;
        cell.truth = false;
        break;
      default:
        break;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    Cell& cell = row[i];
    if (fields[i]->kind() != FieldKind::kTime || cell.kind != Cell::Kind::kNumber) continue;
    if (!millisToUnixNanos(cell.number, cell.unixNanos)) {
      return Error::New(StrCat(columnText(fields, i), ": ", DescribeJsonFound(cell.source),
                               " is outside the time range of a Time field"));
    }
    cell.kind = Cell::Kind::kTime;
  }
  return Error();
}

Result<std::unique_ptr<Frame>> metricsFrame(std::string_view name, const QueryResponse& response,
                                            std::string_view refId) {
  auto frame = std::make_unique<Frame>(std::string(name));
  frame->SetRefID(std::string(refId));
  for (const ResponseMetadata& column : response.Object.Metadata) {
    frame->AddField(std::make_unique<Field>(column.Name, getTypeArray(column.Type)));
  }
  const std::vector<std::unique_ptr<Field>>& fields = frame->fields();
  const ResponseRows& rows = response.Object.D;
  if (rows.empty()) return frame;

  const std::vector<size_t> textBytes = textBytesPerField(fields, rows);
  for (size_t i = 0; i < fields.size(); ++i) fields[i]->Reserve(rows.size(), textBytes[i]);

  // One row's cells, reused for every row so that no cell allocates.
  std::vector<Cell> cells(fields.size());
  size_t r = 0;
  for (ResponseRow row : rows) {
    size_t n = 0;
    for (element value : row) {
      if (n == fields.size()) {
        return Error::New(StrCat(kFailurePrefix, "row ", r,
                                 " has more cells than the answer has columns (", row.size(),
                                 " > ", fields.size(), ")"));
      }
      cells[n++] = Cell::FromJson(value);
    }
    const std::span<Cell> rowCells(cells.data(), n);
    Error err = normalizeRow(fields, rowCells);
    if (!err) err = appendRow(fields, rowCells);
    if (err) return Error::New(StrCat(kFailurePrefix, "row ", r, ", ", err.message()));
    ++r;
  }
  return frame;
}

}  // namespace quarnix
