#include "pkg/plugin/fields/table_cells.h"

#include <cinttypes>
#include <cstdio>

#include "base/json_writer.h"
#include "base/strings.h"

namespace quarnix {

namespace {

// Days since 1970-01-01 as a civil date (proleptic Gregorian calendar).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

void AppendTimeText(int64_t unix_nanos, std::string& out) {
  constexpr int64_t kNanosPerDay = int64_t{86400} * 1000000000;
  int64_t days = unix_nanos / kNanosPerDay;
  int64_t rest = unix_nanos % kNanosPerDay;
  if (rest < 0) {
    rest += kNanosPerDay;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  const int64_t millis = rest / 1000000;
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month, day,
                              static_cast<int>(millis / 3600000), static_cast<int>(millis / 60000 % 60),
                              static_cast<int>(millis / 1000 % 60), static_cast<int>(millis % 1000));
  out.append(text, static_cast<size_t>(n));
}

}  // namespace

NullCellSet::NullCellSet(std::span<const uint64_t> null_cells, const Frame& table) : columns_(table.fields().size()) {
  if (null_cells.empty()) return;
  null_.assign(table.Rows() * columns_, 0);
  for (uint64_t cell : null_cells) {
    if (cell < null_.size()) null_[cell] = 1;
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

void AppendCellText(const Field& field, size_t row, std::string& out) {
  switch (BaseKind(field.kind())) {
    case FieldKind::kString:
    case FieldKind::kJson: out.append(field.TextAt(row)); break;
    case FieldKind::kBool: out.append(field.BoolAt(row) ? "true" : "false"); break;
    case FieldKind::kTime: AppendTimeText(field.TimeAt(row), out); break;
    case FieldKind::kFloat64: {
      const double v = field.Float64At(row);
      if (!AppendJsonNumber(out, v)) out.append(v != v ? "NaN" : v > 0 ? "+Inf" : "-Inf");
      break;
    }
    default: break;  // the table frame holds no other kinds
  }
}

}  // namespace quarnix
