/*
 * Turns values of a parsed simdjson document into strings, int64s and whole records, and words the
 * error when a value has the wrong kind. DecodeJsonObject walks the members of an object and hands
 * each match to its JsonField, which writes through a pointer held by the field or calls a custom
 * reader. A custom reader may call DecodeJsonObject again with the path it was given, so nested
 * failures carry the full path. Failures of kind go through JsonTypeError, with DescribeJsonFound
 * supplying the "found" part.
 */
#include "base/json_decode.h"

#include <cmath>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quarnix {

std::string JsonMemberPath(std::string_view parent, std::string_view key) {
  // Without this case a top-level key would get a leading dot, ".index" instead of "index".
  if (parent.empty()) return std::string(key);
  return StrCat(parent, ".", key);
}

std::string JsonIndexPath(std::string_view parent, size_t index) { return StrCat(parent, "[", index, "]"); }

namespace {

std::string DescribeFoundString(std::string_view s) {
  const std::string_view shown = Utf8Prefix(s, 40);
  std::string out = StrCat("string ", GoQuote(shown));
  // The dots follow the closing quotation mark, so they can't be mistaken for part of the text.
  if (shown.size() < s.size()) out += "...";
  return out;
}

std::string DescribeFoundNumber(double v) {
  std::string out = "number ";
  if (!AppendJsonNumber(out, v)) out += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return out;
}

}  // namespace

std::string DescribeJsonFound(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE: return "null";
    case element_type::STRING: return DescribeFoundString(value.get_string().value_unsafe());
    // Integers are printed from their own type, not through double, so 9223372036854775808 keeps
    // all its digits.
    case element_type::INT64: return StrCat("number ", value.get_int64().value_unsafe());
    case element_type::UINT64: return StrCat("number ", value.get_uint64().value_unsafe());
    case element_type::DOUBLE: return DescribeFoundNumber(value.get_double().value_unsafe());
    case element_type::BOOL: return value.get_bool().value_unsafe() ? "boolean true" : "boolean false";
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
  }
  return "unknown";
}

std::string DescribeJsonFound(const JsonValue& value) {
  switch (value.kind()) {
    // Each dereference relies on the kind just tested; the kinds left to the default carry no
    // scalar to show.
    case JsonKind::kString: return DescribeFoundString(*value.AsString());
    case JsonKind::kNumber: return DescribeFoundNumber(*value.AsNumber());
    case JsonKind::kBool: return *value.AsBool() ? "boolean true" : "boolean false";
    default: return std::string(JsonKindName(value.kind()));
  }
}

Error JsonTypeError(std::string_view path, std::string_view expected, std::string_view found) {
  const std::string place = path.empty() ? std::string("the document") : GoQuote(path);
  return Error::New(StrCat(place, " must be ", expected, ", found ", found));
}

Error ReadJsonString(simdjson::dom::element value, std::string_view path, std::string& out) {
  if (value.is_null()) return Error();
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) {
    return JsonTypeError(path, "a string", DescribeJsonFound(value));
  }
  // Copies the bytes, since the view points into storage owned by the parser.
  out.assign(s);
  return Error();
}

Error ReadJsonInt64(simdjson::dom::element value, std::string_view path, int64_t& out) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE: return Error();
    case element_type::INT64: out = value.get_int64().value_unsafe(); return Error();
    case element_type::DOUBLE: {
      // Written with a fraction part or an exponent, or wider than 64 bits.
      // -2^63 itself is refused too: as a binary64 it may be the rounded
      // form of a wider integer such as -9223372036854775809.
      const double d = value.get_double().value_unsafe();
      // For 1.5, trunc gives 1, which differs, so it is refused; 4.0 and 1e3 pass on to the range
      // check.
      if (std::trunc(d) != d) {
        return JsonTypeError(path, "an int64", StrCat(DescribeJsonFound(value), " (has a fraction)"));
      }
      // The range check must precede the cast, because converting an out-of-range double is
      // undefined. Both bounds are exact powers of two; INT64_MAX itself has no binary64 form and
      // would round up to 2^63.
      if (d > -9223372036854775808.0 && d < 9223372036854775808.0) {
        out = static_cast<int64_t>(d);
        return Error();
      }
      return JsonTypeError(path, "an int64", StrCat(DescribeJsonFound(value), " (out of range)"));
    }
    case element_type::UINT64:  // simdjson uses it only above the int64 range
      return JsonTypeError(path, "an int64", StrCat(DescribeJsonFound(value), " (out of range)"));
    default: return JsonTypeError(path, "an int64", DescribeJsonFound(value));
  }
}

JsonField JsonField::String(std::string_view key, std::string* out) { return JsonField(key, out); }

JsonField JsonField::Int64(std::string_view key, int64_t* out) { return JsonField(key, out); }

JsonField JsonField::Custom(std::string_view key, Reader read) { return JsonField(key, std::move(read)); }

Error JsonField::Read(simdjson::dom::element value, std::string_view path) const {
  // Returning here keeps null away from custom readers, as the Reader type promises.
  if (value.is_null()) return Error();
  if (std::string* const* s = std::get_if<std::string*>(&target_)) return ReadJsonString(value, path, **s);
  if (int64_t* const* i = std::get_if<int64_t*>(&target_)) return ReadJsonInt64(value, path, **i);
  return std::get<Reader>(target_)(value, path);
}

Error JsonField::ReadMember(simdjson::dom::element value, std::string_view parent, std::string_view key) const {
  // A string or an integer that fits is read at once; its path is only
  // needed for messages.
  std::string_view text;
  if (std::string* const* s = std::get_if<std::string*>(&target_);
      s != nullptr && value.get_string().get(text) == simdjson::SUCCESS) {
    (*s)->assign(text);
    return Error();
  }
  if (int64_t* const* i = std::get_if<int64_t*>(&target_);
      i != nullptr && value.type() == simdjson::dom::element_type::INT64) {
    **i = value.get_int64().value_unsafe();
    return Error();
  }
  // Null, doubles such as 4.0, wrong kinds and custom readers end up here, where Read decides with
  // the full path.
  return Read(value, JsonMemberPath(parent, key));
}

Error DecodeJsonObject(simdjson::dom::element value, std::span<const JsonField> fields, std::string_view path) {
  if (value.is_null()) return Error();
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    return JsonTypeError(path, "an object", DescribeJsonFound(value));
  }
  for (simdjson::dom::key_value_pair member : object) {
    // Fields are searched in order and the first match takes the member, so of two fields with
    // equal keys the second is never filled.
    for (const JsonField& field : fields) {
      if (!EqualsIgnoreCase(member.key, field.key())) continue;
      // Passes the key as the document spells it, so a message says "Index" when the input did,
      // even if the field is "index".
      if (Error err = field.ReadMember(member.value, path, member.key)) return err;
      break;
    }
  }
  return Error();
}

}  // namespace quarnix
