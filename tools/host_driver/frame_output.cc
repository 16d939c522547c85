#include "tools/host_driver/frame_output.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "tools/host_driver/time_text.h"

namespace quarnix::driver {

namespace {

template <typename T>
T FixedAt(const Field& field, size_t row) {
  T v{};
  std::string_view bytes = field.FixedBytes();
  if ((row + 1) * sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + row * sizeof(T), sizeof(T));
  return v;
}

bool IsAbsent(const Field& field, size_t row) {
  return IsNullable(field.kind()) && row < field.Validity().size() && field.Validity()[row] == 0;
}

bool IsNumeric(FieldKind base) {
  return base != FieldKind::kString && base != FieldKind::kJson && base != FieldKind::kBool &&
         base != FieldKind::kTime && base != FieldKind::kUnknown;
}

bool IsFloat(FieldKind base) { return base == FieldKind::kFloat64 || base == FieldKind::kFloat32; }

double FloatAt(const Field& field, size_t row) {
  return BaseKind(field.kind()) == FieldKind::kFloat32 ? FixedAt<float>(field, row) : FixedAt<double>(field, row);
}

// A number in its shortest exact form; NaN and infinities as NaN, +Inf, -Inf.
std::string NumberText(const Field& field, size_t row) {
  std::string out;
  switch (BaseKind(field.kind())) {
    case FieldKind::kFloat64:
    case FieldKind::kFloat32: {
      double v = FloatAt(field, row);
      if (!AppendJsonNumber(out, v)) out = v != v ? "NaN" : v > 0 ? "+Inf" : "-Inf";
      break;
    }
    case FieldKind::kInt8: StrAppend(out, static_cast<int>(FixedAt<int8_t>(field, row))); break;
    case FieldKind::kInt16: StrAppend(out, FixedAt<int16_t>(field, row)); break;
    case FieldKind::kInt32: StrAppend(out, FixedAt<int32_t>(field, row)); break;
    case FieldKind::kInt64: StrAppend(out, FixedAt<int64_t>(field, row)); break;
    case FieldKind::kUint8: StrAppend(out, static_cast<unsigned>(FixedAt<uint8_t>(field, row))); break;
    case FieldKind::kUint16: StrAppend(out, FixedAt<uint16_t>(field, row)); break;
    case FieldKind::kUint32:
    case FieldKind::kEnum: StrAppend(out, FixedAt<uint32_t>(field, row)); break;
    case FieldKind::kUint64: StrAppend(out, FixedAt<uint64_t>(field, row)); break;
    default: break;
  }
  return out;
}

// Counts UTF-8 code points, the unit in which table columns are measured.
size_t DisplayWidth(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string CutToWidth(std::string s, size_t max_width) {
  if (max_width == 0 || DisplayWidth(s) <= max_width) return s;
  size_t keep = max_width > 3 ? max_width - 3 : max_width;
  size_t points = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((s[i] & 0xC0) != 0x80 && points++ == keep) break;
  }
  s.resize(i);
  if (max_width > 3) s += "...";
  return s;
}

void Pad(std::string& line, const std::string& cell, size_t width, bool right) {
  size_t fill = width - std::min(width, DisplayWidth(cell));
  if (right) line.append(fill, ' ');
  line += cell;
  if (!right) line.append(fill, ' ');
}

}  // namespace

std::string CellText(const Field& field, size_t row) {
  if (row >= field.Len()) return "";
  if (IsAbsent(field, row)) return "null";
  switch (BaseKind(field.kind())) {
    case FieldKind::kString:
    case FieldKind::kJson: {
      std::string text(field.TextAt(row));
      for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      }
      return text;
    }
    case FieldKind::kBool: return FixedAt<uint8_t>(field, row) ? "true" : "false";
    case FieldKind::kTime: return FormatRfc3339(FixedAt<int64_t>(field, row));
    default: return NumberText(field, row);
  }
}

std::string FormatTable(const Frame& frame, const TableOptions& options) {
  const size_t rows = frame.Rows();
  std::string out =
      StrCat("frame ", GoQuote(frame.name()), " (refId ", frame.refId(), "): ", static_cast<unsigned long long>(rows),
             rows == 1 ? " row, " : " rows, ", static_cast<unsigned long long>(frame.fields().size()),
             frame.fields().size() == 1 ? " field\n" : " fields\n");
  if (frame.fields().empty()) return out;
  const size_t shown = options.max_rows == 0 ? rows : std::min(rows, options.max_rows);

  struct Column {
    std::vector<std::string> cells;  // name, kind, then the shown rows
    size_t width = 0;
    bool right = false;
  };
  std::vector<Column> columns;
  for (const auto& field : frame.fields()) {
    Column column;
    if (field == nullptr) {
      column.cells = {"(absent)", ""};
    } else {
      column.cells = {CutToWidth(field->name(), options.max_width), std::string(FieldKindName(field->kind()))};
      column.right = IsNumeric(BaseKind(field->kind()));
      const FieldKind base = BaseKind(field->kind());
      const bool text = base == FieldKind::kString || base == FieldKind::kJson;
      for (size_t r = 0; r < shown; ++r) {
        std::string cell = CellText(*field, r);
        column.cells.push_back(text ? CutToWidth(std::move(cell), options.max_width) : std::move(cell));
      }
    }
    for (const std::string& cell : column.cells) column.width = std::max(column.width, DisplayWidth(cell));
    columns.push_back(std::move(column));
  }
  for (size_t line = 0; line < shown + 2; ++line) {
    std::string text;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) text += "  ";
      const std::string empty;
      const std::string& cell = line < columns[c].cells.size() ? columns[c].cells[line] : empty;
      Pad(text, cell, columns[c].width, columns[c].right && line >= 2);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    StrAppend(out, text, "\n");
  }
  if (shown < rows) {
    StrAppend(out, "... ", static_cast<unsigned long long>(rows - shown), " more rows (--max-rows 0 shows all)\n");
  }
  return out;
}

void WriteFrameJson(JsonWriter& out, const Frame& frame) {
  out.BeginObject().Key("name").String(frame.name()).Key("refId").String(frame.refId());
  out.Key("fields").BeginArray();
  for (const auto& field : frame.fields()) {
    if (field == nullptr) {
      out.Null();
      continue;
    }
    out.BeginObject().Key("name").String(field->name()).Key("type").String(FieldKindName(field->kind()));
    if (field->labels()) {
      out.Key("labels").BeginObject();
      for (const auto& [k, v] : *field->labels()) out.Key(k).String(v);
      out.EndObject();
    }
    out.Key("values").BeginArray();
    const FieldKind base = BaseKind(field->kind());
    for (size_t r = 0; r < field->Len(); ++r) {
      if (IsAbsent(*field, r)) {
        out.Null();
      } else if (base == FieldKind::kBool) {
        out.Bool(FixedAt<uint8_t>(*field, r) != 0);
      } else if (IsFloat(base)) {
        out.Number(FloatAt(*field, r));  // null for NaN and infinities
      } else if (IsNumeric(base)) {
        out.Raw(NumberText(*field, r));
      } else if (base == FieldKind::kTime) {
        out.String(CellText(*field, r));
      } else {
        out.String(field->TextAt(r));
      }
    }
    out.EndArray().EndObject();
  }
  out.EndArray().EndObject();
}

}  // namespace quarnix::driver
