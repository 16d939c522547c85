// UTF-8 validation shared by the JSON writer and the quoting helpers.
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

}  // namespace quarnix

#endif  // QUARNIX_BASE_UTF8_H_
