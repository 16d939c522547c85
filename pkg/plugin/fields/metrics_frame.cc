#include "pkg/plugin/fields/metrics_frame.h"

#include <algorithm>
#include <cmath>

#include "base/json_decode.h"
#include "base/strings.h"

namespace quarnix {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::string_view kFailurePrefix = "cannot convert the search answer: ";

// Rows whose values are collected before they reach the fields in one bulk
// append per column.
constexpr size_t kRowsPerBatch = 4096;

std::string ColumnText(const std::vector<std::unique_ptr<Field>>& fields, size_t i) {
  return StrCat("column ", i, " ", GoQuote(fields[i]->name()));
}

// Sets `cell` to the JSON kind and value of `value`; only the member that the
// kind names is written. Inlined so that in the row loop the cell stays in
// registers: a cell stored by a call and loaded back whole stalls the loop.
[[gnu::always_inline]] inline void ReadCell(element value, Cell& cell) {
  switch (value.type()) {
    case element_type::INT64:
      cell.kind = Cell::Kind::kNumber;
      cell.number = static_cast<double>(value.get_int64().value_unsafe());
      break;
    case element_type::UINT64:
      cell.kind = Cell::Kind::kNumber;
      cell.number = static_cast<double>(value.get_uint64().value_unsafe());
      break;
    case element_type::DOUBLE:
      cell.kind = Cell::Kind::kNumber;
      cell.number = value.get_double().value_unsafe();
      break;
    case element_type::STRING:
      cell.kind = Cell::Kind::kString;
      cell.text = value.get_string().value_unsafe();
      break;
    case element_type::BOOL:
      cell.kind = Cell::Kind::kBool;
      cell.truth = value.get_bool().value_unsafe();
      break;
    case element_type::ARRAY: cell.kind = Cell::Kind::kArray; break;
    case element_type::OBJECT: cell.kind = Cell::Kind::kObject; break;
    case element_type::NULL_VALUE: cell.kind = Cell::Kind::kNull; break;
  }
}

// The rules of normalizeRow for one cell of a field of kind `kind`. Each cell
// is rewritten on its own, so applying them cell by cell equals applying them
// in two passes over the row. False when a timestamp is out of range.
[[gnu::always_inline]] inline bool NormalizeCell(FieldKind kind, Cell& cell) {
  if (cell.kind == Cell::Kind::kNull) {
    switch (kind) {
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
      default:  // Time and every other kind keep the null
        break;
    }
    return true;
  }
  if (kind == FieldKind::kTime && cell.kind == Cell::Kind::kNumber) {
    if (!MillisToUnixNanos(cell.number, cell.unix_nanos)) return false;
    cell.kind = Cell::Kind::kTime;
  }
  return true;
}

std::string TimeRangeFailure(const std::vector<std::unique_ptr<Field>>& fields, size_t i, double millis) {
  return StrCat(ColumnText(fields, i), ": ", DescribeJsonFound(JsonValue(millis)),
                " is outside the time range of a Time field");
}

// One column's values for a batch of rows. They wait in small buffers that
// are reused (and so stay in cache) and reach the field in one bulk append.
class ColumnBuilder {
 public:
  // Starts the column of `field` for an answer of `rows` rows.
  void Bind(Field& field, size_t rows) {
    field_ = &field;
    kind_ = field.kind();
    const size_t batch = std::min(rows, kRowsPerBatch);
    switch (kind_) {
      case FieldKind::kFloat64: numbers_.reserve(batch); break;
      case FieldKind::kString: texts_.reserve(batch); break;
      case FieldKind::kBool: truths_.reserve(batch); break;
      case FieldKind::kTime: times_.reserve(batch); break;
      default: break;
    }
  }

  FieldKind kind() const { return kind_; }

  // Bytes held by the buffers.
  size_t CapacityBytes() const {
    return numbers_.capacity() * sizeof(double) + texts_.capacity() * sizeof(std::string_view) + truths_.capacity() +
           times_.capacity() * sizeof(int64_t);
  }

  // Adds one normalised cell; false when its kind does not fit the field.
  bool Add(const Cell& cell) {
    switch (kind_) {
      case FieldKind::kFloat64:
        if (cell.kind != Cell::Kind::kNumber) return false;
        numbers_.push_back(cell.number);
        return true;
      case FieldKind::kString:
        if (cell.kind != Cell::Kind::kString) return false;
        texts_.push_back(cell.text);
        return true;
      case FieldKind::kBool:
        if (cell.kind != Cell::Kind::kBool) return false;
        truths_.push_back(cell.truth);
        return true;
      case FieldKind::kTime:
        if (cell.kind != Cell::Kind::kTime) return false;
        times_.push_back(cell.unix_nanos);
        return true;
      default: return false;
    }
  }

  Error Flush() {
    Error err;
    switch (kind_) {
      case FieldKind::kFloat64: err = field_->AppendFloat64s(numbers_); break;
      case FieldKind::kString: err = field_->AppendStrings(texts_); break;
      case FieldKind::kBool:
        err = field_->AppendBools(std::span<const bool>(reinterpret_cast<const bool*>(truths_.data()), truths_.size()));
        break;
      case FieldKind::kTime: err = field_->AppendTimes(times_); break;
      default: break;
    }
    ClearBatch();
    return err;
  }

  // Drops the batch; the buffers keep their room.
  void ClearBatch() {
    numbers_.clear();
    texts_.clear();
    truths_.clear();
    times_.clear();
  }

 private:
  Field* field_ = nullptr;
  FieldKind kind_ = FieldKind::kUnknown;
  std::vector<double> numbers_;
  std::vector<std::string_view> texts_;
  std::vector<uint8_t> truths_;  // 0 or 1, the bytes of bools
  std::vector<int64_t> times_;
};

// Builders kept by a thread past this many bytes of buffers (a wide answer's)
// are given back after the conversion instead of kept.
constexpr size_t kMaxKeptBuilderBytes = size_t{1} << 20;

// The column builders of one conversion, one per field. They are the
// thread's own and kept between conversions, so a warm query converts
// without allocating them and writes to pages already mapped.
class ColumnBuilders {
 public:
  ColumnBuilders(const std::vector<std::unique_ptr<Field>>& fields, size_t rows)
      : builders_(ThreadBuilders()), count_(fields.size()) {
    if (builders_.size() < count_) builders_.resize(count_);
    for (size_t i = 0; i < count_; ++i) builders_[i].Bind(*fields[i], rows);
  }
  ColumnBuilders(const ColumnBuilders&) = delete;
  ColumnBuilders& operator=(const ColumnBuilders&) = delete;

  ~ColumnBuilders() {
    size_t bytes = 0;
    for (ColumnBuilder& builder : builders_) {
      builder.ClearBatch();
      bytes += builder.CapacityBytes();
    }
    if (bytes > kMaxKeptBuilderBytes) std::vector<ColumnBuilder>().swap(builders_);
  }

  size_t size() const { return count_; }
  ColumnBuilder& operator[](size_t i) { return builders_[i]; }

  // Moves every column's batch into its field.
  Error Flush() {
    for (size_t i = 0; i < count_; ++i) {
      if (Error err = builders_[i].Flush()) return err;
    }
    return Error();
  }

 private:
  static std::vector<ColumnBuilder>& ThreadBuilders() {
    thread_local std::vector<ColumnBuilder> builders;
    return builders;
  }

  std::vector<ColumnBuilder>& builders_;
  const size_t count_;
};

// The answer's value of cell i of a row that has it, for messages.
element CellAt(const ResponseRow& row, size_t i) {
  auto it = row.begin();
  for (; i > 0; --i) ++it;
  return *it;
}

}  // namespace

// s = trunc(f / 1000) and m = trunc(f - s * 1000), both in floating point,
// then s seconds plus m milliseconds; every conversion is range-checked
// first, so there is never undefined behaviour.
bool MillisToUnixNanos(double f, int64_t& out) {
  const double seconds_f = std::trunc(f / 1000);
  // |s| <= 9223372036 is necessary for s * 1e9 to fit; the sums are checked
  // below. The comparison also refuses NaN.
  if (!(std::fabs(seconds_f) <= 9223372036.0)) return false;
  const int64_t s = static_cast<int64_t>(seconds_f);
  const int64_t m = static_cast<int64_t>(std::trunc(f - seconds_f * 1000));  // |m| < 1000
  int64_t seconds_ns = 0;
  if (__builtin_mul_overflow(s, int64_t{1000000000}, &seconds_ns)) return false;
  return !__builtin_add_overflow(seconds_ns, m * 1000000, &out);
}

FieldKind getTypeArray(std::string_view type_name) {
  if (type_name == "bool" || type_name == "boolean") return FieldKind::kBool;
  if (type_name == "int4" || type_name == "int8" || type_name == "double" || type_name == "float4" ||
      type_name == "float8" || type_name == "decimal") {
    return FieldKind::kFloat64;
  }
  if (type_name == "timestamp") return FieldKind::kTime;
  return FieldKind::kString;
}

Error normalizeRow(const std::vector<std::unique_ptr<Field>>& fields, std::span<Cell> row) {
  const size_t n = std::min(row.size(), fields.size());
  for (size_t i = 0; i < n; ++i) {
    const double millis = row[i].number;
    if (!NormalizeCell(fields[i]->kind(), row[i])) {
      return Error::New(TimeRangeFailure(fields, i, millis));
    }
  }
  return Error();
}

Result<std::unique_ptr<Frame>> metricsFrame(std::string_view name, const QueryResponse& response,
                                            std::string_view refId, NullCells* nulls) {
  auto frame = std::make_unique<Frame>(std::string(name));
  frame->SetRefID(std::string(refId));
  frame->fields().reserve(response.object.Metadata.size());
  for (const ResponseMetadata& column : response.object.Metadata) {
    frame->AddField(std::make_unique<Field>(column.Name, getTypeArray(column.Type)));
  }
  const std::vector<std::unique_ptr<Field>>& fields = frame->fields();
  const ResponseRows& rows = response.object.D;
  if (rows.empty()) return frame;

  for (size_t i = 0; i < fields.size(); ++i) {
    const bool text = fields[i]->kind() == FieldKind::kString;
    fields[i]->Reserve(rows.size(), text ? rows.TextBytesAt(i) : 0);
  }
  ColumnBuilders columns(fields, rows.size());
  const auto failure = [](size_t r, std::string_view what) {
    return Error::New(StrCat(kFailurePrefix, "row ", r, ", ", what));
  };

  // The normalizeRow rules, applied cell by cell as the row is read, so a
  // cell goes from the tape to its column without a round trip through memory.
  size_t r = 0;
  for (ResponseRow row : rows) {
    size_t i = 0;
    for (element value : row) {
      if (i == columns.size()) {
        return Error::New(StrCat(kFailurePrefix, "row ", r, " has more cells than the answer has columns (", row.size(),
                                 " > ", columns.size(), ")"));
      }
      Cell cell;
      ReadCell(value, cell);
      if (nulls != nullptr && cell.kind == Cell::Kind::kNull) nulls->push_back(r * columns.size() + i);
      if (!NormalizeCell(columns[i].kind(), cell)) {
        return failure(r, TimeRangeFailure(fields, i, cell.number));
      }
      if (!columns[i].Add(cell)) {
        return failure(r, StrCat(ColumnText(fields, i), ": ", DescribeJsonFound(CellAt(row, i)), " does not fit a ",
                                 FieldKindName(columns[i].kind()), " field"));
      }
      ++i;
    }
    if (++r % kRowsPerBatch == 0) {
      if (Error err = columns.Flush()) return err;
    }
  }
  if (Error err = columns.Flush()) return err;
  return frame;
}

}  // namespace quarnix
