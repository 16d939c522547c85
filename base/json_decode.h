// Decoding JSON objects into records, and the messages that say which value
// had the wrong kind.
//
// Record decoding matches member keys to field keys without regard to ASCII
// letter case, ignores members that match no field, leaves a field unchanged
// when its member is null, and lets a later member win over an earlier one.
// A member of the wrong kind fails with a message that names the member, the
// expected type and what was found:
//   "maxConcurrency" must be an int64, found string "4"
//
// Thread-safety: all functions are thread-safe; a JsonField is immutable
// once made. The DOM a value comes from must not be changed meanwhile.
#ifndef QUARNIX_BASE_JSON_DECODE_H_
#define QUARNIX_BASE_JSON_DECODE_H_

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace quarnix {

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
Error DecodeJsonObject(simdjson::dom::element value, std::span<const JsonField> fields, std::string_view path = {});

}  // namespace quarnix

#endif  // QUARNIX_BASE_JSON_DECODE_H_
