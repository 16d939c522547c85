// JSON reading: the JsonValue tree and parsing with simdjson. Record decoding
// is in base/json_decode.h, the error messages come from
// base/json_error_locator.h.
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
// Thread-safety: all functions are thread-safe; a JsonValue is a plain value
// (const methods may be used concurrently). A simdjson::dom::parser passed in
// must not be used by two threads at once.
#ifndef QUARNIX_BASE_JSON_H_
#define QUARNIX_BASE_JSON_H_

#include <simdjson.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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
  JsonValue(std::nullptr_t) {}                             // NOLINT
  JsonValue(std::string s) : rep_(std::move(s)) {}         // NOLINT
  JsonValue(std::string_view s) : rep_(std::string(s)) {}  // NOLINT
  JsonValue(const char* s) : rep_(std::string(s)) {}       // NOLINT
  JsonValue(double v) : rep_(v) {}                         // NOLINT
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) JsonValue(I v)
      : rep_(static_cast<double>(v)) {}            // NOLINT
  JsonValue(bool v) : rep_(v) {}                   // NOLINT
  JsonValue(JsonArray v) : rep_(std::move(v)) {}   // NOLINT
  JsonValue(JsonObject v) : rep_(std::move(v)) {}  // NOLINT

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

// The parser reads up to kJsonPadding bytes past a document's end. A buffer
// with that much spare capacity after the text (capacity() - size()) can be
// parsed in place.
inline constexpr size_t kJsonPadding = simdjson::SIMDJSON_PADDING;

// Texts without padding up to this size are copied into a buffer that the
// parser keeps for the next one, so a warm parser copies without allocating;
// longer ones into a padded buffer freed after the parse, so that no kept
// parser holds a copy of a large document.
inline constexpr size_t kJsonKeptCopyBytes = 64 * 1024;

// Parses one JSON document with a parser of JsonParserPool::Default().
Result<JsonValue> ParseJson(std::string_view text);

// Parses one JSON document into `parser`'s DOM, with the tolerances and the
// messages described above. The element stays valid until `parser` parses
// again or is destroyed; `text` may be released at once. With `padded`, the
// caller guarantees kJsonPadding readable bytes after `text` and the text is
// parsed in place; without, it is copied first (see kJsonKeptCopyBytes).
Result<simdjson::dom::element> ParseJsonDom(simdjson::dom::parser& parser, std::string_view text, bool padded = false);

// The JsonValue holding the same value as a DOM element (numbers become
// binary64, later keys win).
JsonValue JsonValueFromDom(simdjson::dom::element element);

}  // namespace quarnix

#endif  // QUARNIX_BASE_JSON_H_
