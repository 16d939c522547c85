#include "fuzz/reference_frame.h"

#include <simdjson.h>

#include <cmath>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/strings.h"

namespace quarnix::fuzz {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Calls read(value) for every member of `object` named `key` (any ASCII
// letter case) whose value is not null, in order, so a later one wins; false
// as soon as `value` is not an object or a read fails.
bool ForMembers(element value, std::string_view key, const std::function<bool(element)>& read) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  for (simdjson::dom::key_value_pair member : object) {
    if (EqualsIgnoreCase(member.key, key) && !member.value.is_null() && !read(member.value)) return false;
  }
  return true;
}

// Calls read(element) for every element of `value`; false as soon as
// `value` is not an array or a read fails.
bool ForElements(element value, const std::function<bool(element)>& read) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return false;
  for (element e : array) {
    if (!read(e)) return false;
  }
  return true;
}

struct Column {
  std::string type;
  std::string name;
};

bool ReadColumn(element value, Column& column) {
  if (value.is_null()) return true;
  int64_t index = 0;
  return ForMembers(value, "type", [&](element v) { return !ReadJsonString(v, "", column.type); }) &&
         ForMembers(value, "name", [&](element v) { return !ReadJsonString(v, "", column.name); }) &&
         ForMembers(value, "index", [&](element v) { return !ReadJsonInt64(v, "", index); });
}

FieldKind KindOf(const std::string& type) {
  if (type == "bool" || type == "boolean") return FieldKind::kBool;
  for (const char* number : {"int4", "int8", "double", "float4", "float8", "decimal"}) {
    if (type == number) return FieldKind::kFloat64;
  }
  return type == "timestamp" ? FieldKind::kTime : FieldKind::kString;
}

// Epoch milliseconds as Unix nanoseconds: s = trunc(f / 1000) seconds and
// m = trunc(f - s * 1000) milliseconds, when the sum fits 64 bits.
bool Nanos(double f, int64_t& out) {
  const double s = std::trunc(f / 1000);
  if (!(std::fabs(s) < 1e15)) return false;
  const double m = std::trunc(f - s * 1000);
  const __int128 nanos = static_cast<__int128>(s) * 1000000000 + static_cast<__int128>(m) * 1000000;
  if (nanos < INT64_MIN || nanos > INT64_MAX) return false;
  out = static_cast<int64_t>(nanos);
  return true;
}

bool IsNumber(element cell) {
  const element_type type = cell.type();
  return type == element_type::INT64 || type == element_type::UINT64 || type == element_type::DOUBLE;
}

double NumberOf(element cell) {
  switch (cell.type()) {
    case element_type::INT64: return static_cast<double>(cell.get_int64().value_unsafe());
    case element_type::UINT64: return static_cast<double>(cell.get_uint64().value_unsafe());
    default: return cell.get_double().value_unsafe();
  }
}

// Appends `cell` to `field`: a null as the kind's empty value (none for a
// time), a value of the field's own kind as it is; false for anything else.
bool Append(Field& field, element cell) {
  switch (field.kind()) {
    case FieldKind::kFloat64:
      if (cell.is_null()) return !field.AppendFloat64(0);
      return IsNumber(cell) && !field.AppendFloat64(NumberOf(cell));
    case FieldKind::kString:
      if (cell.is_null()) return !field.AppendString("");
      return cell.is_string() && !field.AppendString(cell.get_string().value_unsafe());
    case FieldKind::kBool:
      if (cell.is_null()) return !field.AppendBool(false);
      return cell.is_bool() && !field.AppendBool(cell.get_bool().value_unsafe());
    case FieldKind::kTime: {
      int64_t nanos = 0;
      return IsNumber(cell) && Nanos(NumberOf(cell), nanos) && !field.AppendTime(nanos);
    }
    default: return false;
  }
}

}  // namespace

std::unique_ptr<Frame> ReferenceFrame(std::string_view body, std::vector<uint64_t>& nulls) {
  nulls.clear();
  simdjson::dom::parser parser;
  Result<element> root = ParseJsonDom(parser, body);
  if (!root.ok()) return nullptr;

  std::vector<Column> columns;
  std::vector<element> rows;
  const auto read_object = [&](element object) {
    return ForMembers(object, "metadata",
                      [&](element metadata) {
                        columns.clear();
                        return ForElements(metadata, [&](element e) { return ReadColumn(e, columns.emplace_back()); });
                      }) &&
           ForMembers(object, "d", [&](element d) {
             rows.clear();
             return ForElements(d, [&](element row) {
               rows.push_back(row);
               return row.is_null() || row.is_array();
             });
           });
  };
  // The columns and the rows are read in two walks over the members, not in
  // document order: of two faults another may be found first, but the answer
  // fails either way, and only that is compared.
  if (!root->is_null() && !ForMembers(*root, "object", read_object)) return nullptr;

  auto frame = std::make_unique<Frame>("metrics");
  frame->SetRefID("A");
  for (const Column& column : columns) frame->AddField(std::make_unique<Field>(column.name, KindOf(column.type)));
  const size_t width = columns.size();
  for (size_t r = 0; r < rows.size(); ++r) {
    simdjson::dom::array cells;
    if (rows[r].get_array().get(cells) != simdjson::SUCCESS) continue;  // a null row: no cells
    size_t i = 0;
    for (element cell : cells) {
      if (i == width) return nullptr;  // more cells than columns
      if (cell.is_null()) nulls.push_back(r * width + i);
      if (!Append(*frame->fields()[i], cell)) return nullptr;
      ++i;
    }
  }
  // A row shorter than the columns leaves the fields of different lengths.
  for (const auto& field : frame->fields()) {
    if (field->Len() != frame->fields().front()->Len()) return nullptr;
  }
  return frame;
}

}  // namespace quarnix::fuzz
