// UTF-8 helpers shared by the JSON reader and writer and the quoting helpers.
// Pure functions; thread-safe.
#ifndef QUARNIX_BASE_UTF8_H_
#define QUARNIX_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnix {

// Length (1 to 4) of the valid UTF-8 sequence at the start of `s`, or 0 when
// `s` is empty or does not start with a valid sequence (overlong forms,
// surrogates and values above U+10FFFF are invalid).
size_t ValidUtf8SequenceLength(std::string_view s);

// `s` cut to at most `limit` bytes without splitting a UTF-8 sequence: the
// whole of `s` when it fits, else its longest such prefix.
std::string_view Utf8Prefix(std::string_view s, size_t limit);

// Writes the UTF-8 encoding (1 to 4 bytes) of `code`, a code point of at
// most U+10FFFF, at `out`; returns the end of what it wrote.
inline char* WriteUtf8(char* out, uint32_t code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

}  // namespace quarnix

#endif  // QUARNIX_BASE_UTF8_H_
