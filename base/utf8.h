// UTF-8 helpers shared by the JSON reader and writer and the quoting helpers.
// Pure functions; thread-safe.
#ifndef QUARNIX_BASE_UTF8_H_
#define QUARNIX_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace quarnix {

// Length (1 to 4) of the valid UTF-8 sequence at the start of `s`, or 0 when
// `s` is empty or does not start with a valid sequence (overlong forms,
// surrogates and values above U+10FFFF are invalid).
size_t ValidUtf8SequenceLength(std::string_view s);

// `s` cut to at most `limit` bytes without splitting a UTF-8 sequence: the
// whole of `s` when it fits, else its longest such prefix.
std::string_view Utf8Prefix(std::string_view s, size_t limit);

}  // namespace quarnix

#endif  // QUARNIX_BASE_UTF8_H_
