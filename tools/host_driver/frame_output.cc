/*
 * Turns a data frame into text for a terminal or into JSON. FormatFrame reads the type from the
 * frame's metadata and picks the log, series or table form; the two tabular forms share
 * FormatRows, and cell text comes from CellText, which leaves numbers to NumberText.
 * WriteFrameJson walks the same fields but keeps texts whole and has no row limit. Both paths read
 * fixed-width cells through FixedAt, whose caller must pick the C++ type that matches the field's
 * kind.
 */
#include "tools/host_driver/frame_output.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "tools/host_driver/time_text.h"

namespace quarnix::driver {

namespace {

// Reads one cell from the packed bytes of a fixed-width field. memcpy avoids a misaligned read,
// and a row whose bytes are not all there gives zero: with int64_t, row 1 needs 16 bytes. T must
// have the stored width, or later rows are read from the wrong offset.
template <typename T>
T FixedAt(const Field& field, size_t row) {
  T v{};
  std::string_view bytes = field.FixedBytes();
  if ((row + 1) * sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + row * sizeof(T), sizeof(T));
  return v;
}

// Validity holds one byte per row, 0 meaning absent. A row past its end counts as present.
bool IsAbsent(const Field& field, size_t row) {
  return IsNullable(field.kind()) && row < field.Validity().size() && field.Validity()[row] == 0;
}

// Works by exclusion, so a new kind counts as a number until it is listed here; NumberText then
// needs a case for it, as its default gives an empty text.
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
      // NaN alone differs from itself, and the sign tells the two infinities apart.
      if (!AppendJsonNumber(out, v)) out = v != v ? "NaN" : v > 0 ? "+Inf" : "-Inf";
      break;
    }
    // The 8-bit types are character types in C++; widening them makes the cell a number and not a
    // character.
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
  // UTF-8 continuation bytes have the form 10xxxxxx, so each other byte starts a code point: the
  // two bytes C3 A9 count once.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Cuts between code points, never inside one: the loop stops at the first byte of the one after
// the last kept. With max_width 16 it keeps 13 and adds three dots, giving 16 again. A limit of 3
// or less has no room for dots, so the text is just cut.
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
  // The min keeps the unsigned subtraction from wrapping when the cell is wider than the column;
  // such a cell is written whole.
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
        // Without the cast, a signed char would make the bytes of multi-byte UTF-8 characters
        // negative, thus less than 0x20, and they would be blanked.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      }
      return text;
    }
    case FieldKind::kBool: return FixedAt<uint8_t>(field, row) ? "true" : "false";
    case FieldKind::kTime: return FormatRfc3339(FixedAt<int64_t>(field, row));
    default: return NumberText(field, row);
  }
}

namespace {

// The note after a table or lines that left rows out; empty when none were.
std::string LeftOutNote(size_t rows, size_t shown) {
  if (shown == rows) return "";
  return StrCat("... ", static_cast<unsigned long long>(rows - shown), " more rows (--max-rows 0 shows all)\n");
}

// The result never exceeds the row count, which LeftOutNote relies on for its unsigned
// subtraction.
size_t ShownRows(const Frame& frame, const TableOptions& options) {
  return options.max_rows == 0 ? frame.Rows() : std::min(frame.Rows(), options.max_rows);
}

// The frame metadata's "type", or empty.
std::string FrameTypeOf(const Frame& frame) {
  if (!frame.meta()) return "";
  // Metadata that is not JSON, is not an object or has no text under "type" yields an empty type,
  // which FormatFrame shows as a plain table.
  Result<JsonValue> meta = ParseJson(*frame.meta());
  if (!meta.ok() || !meta->IsObject()) return "";
  auto it = meta->AsObject()->find("type");
  return it != meta->AsObject()->end() && it->second.IsString() ? *it->second.AsString() : "";
}

// The pointer belongs to the frame and must not outlive it. With duplicate names the first field
// wins.
const Field* FieldNamed(const Frame& frame, std::string_view name) {
  for (const auto& field : frame.fields()) {
    if (field != nullptr && field->name() == name) return field.get();
  }
  return nullptr;
}

// The header, kinds and shown rows of the frame as aligned columns.
std::string FormatRows(const Frame& frame, const TableOptions& options) {
  const size_t rows = frame.Rows();
  std::string out;
  const size_t shown = ShownRows(frame, options);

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
      // The width limit applies to names and texts. Kinds, numbers and times stay whole, so a
      // column can be wider than max_width; a cut number would read as another value.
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
  return out + LeftOutNote(rows, shown);
}

}  // namespace

std::string FormatTable(const Frame& frame, const TableOptions& options) {
  const size_t rows = frame.Rows();
  std::string out =
      StrCat("frame ", GoQuote(frame.name()), " (refId ", frame.refId(), "): ", static_cast<unsigned long long>(rows),
             rows == 1 ? " row, " : " rows, ", static_cast<unsigned long long>(frame.fields().size()),
             frame.fields().size() == 1 ? " field\n" : " fields\n");
  // Without fields there are no columns, and FormatRows would add nothing but empty header lines.
  if (frame.fields().empty()) return out;
  return out + FormatRows(frame, options);
}

std::string FormatLogLines(const Frame& frame, const TableOptions& options) {
  const size_t rows = frame.Rows();
  std::string out = StrCat("logs (refId ", frame.refId(), "): ", static_cast<unsigned long long>(rows),
                           rows == 1 ? " line\n" : " lines\n");
  // Looked up by name, so the order of the fields in the frame does not matter. A missing one
  // leaves its part out of the line, and other fields are not shown.
  const Field* time = FieldNamed(frame, "timestamp");
  const Field* level = FieldNamed(frame, "severity");
  const Field* body = FieldNamed(frame, "body");
  size_t level_width = 0;
  const size_t shown = ShownRows(frame, options);
  for (size_t r = 0; level != nullptr && r < shown; ++r) level_width = std::max(level_width, level->TextAt(r).size());
  for (size_t r = 0; r < shown; ++r) {
    std::string line = time != nullptr ? CellText(*time, r) : "";
    if (level != nullptr) {
      line += "  ";
      Pad(line, CellText(*level, r), level_width, false);
    }
    if (body != nullptr) StrAppend(line, "  ", CellText(*body, r));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    StrAppend(out, line, "\n");
  }
  return out + LeftOutNote(rows, shown);
}

std::string FormatSeries(const Frame& frame, const TableOptions& options) {
  std::string name = frame.name();
  for (const auto& field : frame.fields()) {
    if (field == nullptr || !field->labels()) continue;
    // Each labelled field adds its own group of braces, so two of them give name{...}{...}.
    name += "{";
    const char* separator = "";
    for (const auto& [key, value] : *field->labels()) {
      StrAppend(name, separator, key, "=", GoQuote(value));
      separator = ", ";
    }
    name += "}";
  }
  const size_t rows = frame.Rows();
  return StrCat("series ", name, " (refId ", frame.refId(), "): ", static_cast<unsigned long long>(rows),
                rows == 1 ? " point\n" : " points\n", FormatRows(frame, options));
}

std::string FormatFrame(const Frame& frame, const TableOptions& options) {
  const std::string type = FrameTypeOf(frame);
  if (type == "log-lines") return FormatLogLines(frame, options);
  if (type == "timeseries-multi") return FormatSeries(frame, options);
  return FormatTable(frame, options);
}

void WriteFrameJson(JsonWriter& out, const Frame& frame) {
  out.BeginObject().Key("name").String(frame.name()).Key("refId").String(frame.refId());
  if (frame.meta()) {
    // Written as it stands when it is JSON (the plugin's member order kept).
    if (ParseJson(*frame.meta()).ok()) {
      out.Key("meta").Raw(*frame.meta());
    } else {
      // Quoting metadata that does not parse keeps the whole output valid JSON.
      out.Key("meta").String(*frame.meta());
    }
  }
  out.Key("fields").BeginArray();
  for (const auto& field : frame.fields()) {
    if (field == nullptr) {
      // The null holds the place, so positions in the array match those in the frame.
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
      // The order of the branches matters. Absent values must be caught before their stored bytes
      // are read, and floats before IsNumeric, which accepts them too: NumberText would write NaN,
      // which is not JSON.
      if (IsAbsent(*field, r)) {
        out.Null();
      } else if (base == FieldKind::kBool) {
        out.Bool(FixedAt<uint8_t>(*field, r) != 0);
      } else if (IsFloat(base)) {
        out.Number(FloatAt(*field, r));  // null for NaN and infinities
      } else if (IsNumeric(base)) {
        // Raw digits keep 64-bit integers exact; as a double, 9007199254740993 would become
        // 9007199254740992.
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
