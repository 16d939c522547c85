// The error locator of the JSON reader: after simdjson refused a text, a
// second, plain reading of the grammar finds the first fault in document order
// and says what was found and where, with the byte offset (from 0) of the
// offending character:
//   invalid character 'x' looking for beginning of value at offset 3
//   unexpected end of JSON input
//
// It also finds the spots that are valid JSON but that simdjson cannot store
// (integers beyond 64 bits, invalid UTF-8 inside strings, lone surrogate
// escapes), so that the reader can parse a repaired copy instead.
//
// Used on error paths only; each call costs one more pass over the text.
// Thread-safety: pure functions, thread-safe.
#ifndef QUARNIX_BASE_JSON_ERROR_LOCATOR_H_
#define QUARNIX_BASE_JSON_ERROR_LOCATOR_H_

#include <simdjson.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quarnix {

// Describes why simdjson refused `text` with `code`: the first fault of the
// text and its offset, or, for a text without a fault, what simdjson could
// not store and where.
Error DescribeJsonError(std::string_view text, simdjson::error_code code);

// For a refusal with NUMBER_ERROR, STRING_ERROR or UTF8_ERROR: `text` with
// the spots simdjson cannot store written so that it can (a wide integer gets
// the exponent "e0", an invalid UTF-8 byte and a lone surrogate escape become
// U+FFFD). Fails with DescribeJsonError's message when the text has a fault
// or nothing to repair.
Result<std::string> RepairJson(std::string_view text, simdjson::error_code code);

}  // namespace quarnix

#endif  // QUARNIX_BASE_JSON_ERROR_LOCATOR_H_
