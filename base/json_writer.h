// Compact JSON output with the escaping our peers expect: the quotation mark
// and backslash escaped, \n \r \t for those controls, \u00XX for the other
// controls, <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, and every byte that is not part of valid UTF-8 as \ufffd.
// Numbers are written in the shortest form that reads back to the same value.
//
// JsonWriter appends to a caller-owned std::string, so a hot path can reuse
// its buffer. Not thread-safe; use one writer per buffer.
#ifndef QUARNIX_BASE_JSON_WRITER_H_
#define QUARNIX_BASE_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarnix {

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// The room beyond its size that AppendJsonString may ask `out` for to
// write a text of `n` bytes that has little to escape; reserving it first
// spares the string a regrowth.
size_t JsonStringRoom(size_t n);

// The most bytes WriteJsonString writes for a text of `n` bytes.
constexpr size_t JsonStringMaxBytes(size_t n) { return 6 * n + 2; }
// Writes `s` as a quoted JSON string at `p`, which has room for
// JsonStringMaxBytes(s.size()) bytes, and returns the end of it. For writers
// that manage their own buffer; AppendJsonString asks for less room.
char* WriteJsonString(char* p, std::string_view s);

// Appends a finite binary64 number: fixed notation, or exponent notation for
// magnitudes below 1e-6 or from 1e21 up ("1e-7", "1e+21"). Returns false and
// appends nothing for NaN and infinities, which have no JSON form.
bool AppendJsonNumber(std::string& out, double v);
// The same at `p`, which has room for kMaxJsonNumberBytes bytes: the end of
// what was written, or null (nothing written) for NaN and infinities.
inline constexpr size_t kMaxJsonNumberBytes = 32;
char* WriteJsonNumber(char* p, double v);

// Appends an integer in decimal.
void AppendJsonInt(std::string& out, int64_t v);

// Builds one compact JSON value. Commas between members and elements are
// inserted automatically; the caller is responsible for balanced nesting.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next member of the current object.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  // Writes null for NaN and infinities.
  JsonWriter& Number(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Appends already-encoded JSON text as the next value.
  JsonWriter& Raw(std::string_view json);

 private:
  void BeforeValue();

  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace quarnix

#endif  // QUARNIX_BASE_JSON_WRITER_H_
