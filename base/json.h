// JSON reading: the JsonValue tree, parsing with simdjson, readable error
// messages, and helpers that decode JSON objects into records.
//
// Parsing is strict RFC 8259 with three tolerances, so that no valid document
// is refused because of how simdjson stores it:
//   - integers beyond the 64-bit ranges are read as binary64 numbers;
//   - bytes of a string that are not valid UTF-8 become U+FFFD (one per byte);
//   - a \u escape holding a lone UTF-16 surrogate becomes U+FFFD.
// Numbers beyond the binary64 range (1e400) are refused, and so is nesting
// deeper than kJsonMaxDepth (counting the top-level value as depth 1).
//
// Error messages say what was found and where, with the byte offset (from 0)
// of the offending character, for example
//   invalid character 'x' looking for beginning of value at offset 3
//   unexpected end of JSON input
//
// Record decoding matches member keys to field keys without regard to ASCII
// letter case, ignores members that match no field, leaves a field unchanged
// when its member is null, and lets a later member win over an earlier one.
// A member of the wrong kind fails with a message that names the member, the
// expected type and what was found:
//   "maxConcurrency" must be an int64, found string "4"
//
// Thread-safety: all functions are thread-safe; a JsonValue is a plain value
// (const methods may be used concurrently). A simdjson::dom::parser passed in
// must not be used by two threads at once.
#ifndef QUARNIX_BASE_JSON_H_
#define QUARNIX_BASE_JSON_H_

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quarnix {

// The deepest nesting the reader accepts; the top-level value has depth 1.
inline constexpr size_t kJsonMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

enum class JsonKind { kNull, kString, kNumber, kBool, kArray, kObject };

// "null", "string", "number", "boolean", "array" or "object".
std::string_view JsonKindName(JsonKind kind);

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// Keys are case-sensitive; a key that occurs twice keeps its later value.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// One decoded JSON value: null, text, binary64 number, truth value, list, or
// text-keyed map. Default-constructed as null.
class JsonValue {
 public:
  JsonValue() = default;
  JsonValue(std::nullptr_t) {}                                     // NOLINT
  JsonValue(std::string s) : rep_(std::move(s)) {}                  // NOLINT
  JsonValue(std::string_view s) : rep_(std::string(s)) {}           // NOLINT
  JsonValue(const char* s) : rep_(std::string(s)) {}                // NOLINT
  JsonValue(double v) : rep_(v) {}                                  // NOLINT
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  JsonValue(I v) : rep_(static_cast<double>(v)) {}                  // NOLINT
  JsonValue(bool v) : rep_(v) {}                                    // NOLINT
  JsonValue(JsonArray v) : rep_(std::move(v)) {}                    // NOLINT
  JsonValue(JsonObject v) : rep_(std::move(v)) {}                   // NOLINT

  JsonKind kind() const { return static_cast<JsonKind>(rep_.index()); }
  bool IsNull() const { return kind() == JsonKind::kNull; }
  bool IsString() const { return kind() == JsonKind::kString; }
  bool IsNumber() const { return kind() == JsonKind::kNumber; }
  bool IsBool() const { return kind() == JsonKind::kBool; }
  bool IsArray() const { return kind() == JsonKind::kArray; }
  bool IsObject() const { return kind() == JsonKind::kObject; }

  // The value when it has that kind, else nullptr.
  const std::string* AsString() const { return std::get_if<std::string>(&rep_); }
  const double* AsNumber() const { return std::get_if<double>(&rep_); }
  const bool* AsBool() const { return std::get_if<bool>(&rep_); }
  const JsonArray* AsArray() const { return std::get_if<JsonArray>(&rep_); }
  const JsonObject* AsObject() const { return std::get_if<JsonObject>(&rep_); }
  JsonArray* AsArray() { return std::get_if<JsonArray>(&rep_); }
  JsonObject* AsObject() { return std::get_if<JsonObject>(&rep_); }

  // Compact JSON text of the value (object members in key order).
  std::string ToJson() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.rep_ == b.rep_; }

 private:
  // The alternatives stand in the order of JsonKind.
  std::variant<std::monostate, std::string, double, bool, JsonArray, JsonObject> rep_;
};

// Parses one JSON document.
Result<JsonValue> ParseJson(std::string_view text);

// Parses one JSON document into `parser`'s DOM, with the tolerances and the
// messages described above. The element stays valid until `parser` parses
// again or is destroyed; `text` may be released at once. When the caller
// guarantees simdjson::SIMDJSON_PADDING readable bytes after `text`, passing
// `padded` = true spares a copy.
Result<simdjson::dom::element> ParseJsonDom(simdjson::dom::parser& parser, std::string_view text,
                                            bool padded = false);

// Describes why simdjson refused `text` with `code`: a diagnostic scanner
// walks the text to find and describe the first fault and its byte offset.
// Used on error paths only; its cost is one more pass over the text.
Error DescribeJsonError(std::string_view text, simdjson::error_code code);

// The JsonValue holding the same value as a DOM element (numbers become
// binary64, later keys win).
JsonValue JsonValueFromDom(simdjson::dom::element element);

// ---- Record decoding ------------------------------------------------------
//
// A path names a value in messages: the empty path is the whole document
// ("the document"), any other is quoted ("\"object.metadata[2].index\"").

// Path of the member `key` of the value at `parent`: "parent.key", or "key"
// at the top level.
std::string JsonMemberPath(std::string_view parent, std::string_view key);
// Path of element `index` of the list at `parent`: "parent[index]".
std::string JsonIndexPath(std::string_view parent, size_t index);

// What was found, for messages: the kind, and for a scalar its value, e.g.
// `string "4"`, `number 1.5`, `boolean true`, `null`, `array`, `object`.
// Long texts are cut short with "...".
std::string DescribeJsonFound(simdjson::dom::element value);
std::string DescribeJsonFound(const JsonValue& value);

// The wrong-kind failure: "<place> must be <expected>, found <found>", where
// <place> is `path` quoted or "the document" and `expected` reads like
// "a string", "an int64", "an object".
Error JsonTypeError(std::string_view path, std::string_view expected, std::string_view found);

// Typed reads of one value. Null leaves `out` unchanged and succeeds; a value
// of another kind fails with JsonTypeError. An int64 accepts a number without
// a fraction within the signed 64-bit range (4, -7, 4.0, 1e3); a number
// written with a fraction part or an exponent, or wider than 64 bits, is
// judged by its binary64 value.
Error ReadJsonString(simdjson::dom::element value, std::string_view path, std::string& out);
Error ReadJsonInt64(simdjson::dom::element value, std::string_view path, int64_t& out);

// One field of a record that DecodeJsonObject fills. The key must outlive the
// field (it usually is a literal).
class JsonField {
 public:
  // Reads a member value that is never null; `path` names the member.
  using Reader = std::function<Error(simdjson::dom::element value, std::string_view path)>;

  static JsonField String(std::string_view key, std::string* out);
  static JsonField Int64(std::string_view key, int64_t* out);
  static JsonField Custom(std::string_view key, Reader read);

  std::string_view key() const { return key_; }
  Error Read(simdjson::dom::element value, std::string_view path) const;
  // Read for the member `key` of the object at `parent`; builds the
  // member's path only where it is needed (messages, custom readers).
  Error ReadMember(simdjson::dom::element value, std::string_view parent, std::string_view key) const;

 private:
  JsonField(std::string_view key, std::variant<std::string*, int64_t*, Reader> target)
      : key_(key), target_(std::move(target)) {}

  std::string_view key_;
  std::variant<std::string*, int64_t*, Reader> target_;
};

// Decodes the object `value` into `fields`: each member whose key equals a
// field's key ignoring ASCII case is read into that field, in document order
// (so a later member wins); null members and members that match no field are
// skipped. A null `value` leaves every field unchanged; any other non-object
// fails. Stops at the first failure, so fields may be partly written then.
Error DecodeJsonObject(simdjson::dom::element value, std::span<const JsonField> fields,
                       std::string_view path = {});

}  // namespace quarnix

#endif  // QUARNIX_BASE_JSON_H_
