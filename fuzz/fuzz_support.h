// What the fuzz targets share: failing loudly, cutting an input into parts,
// and comparing two frames value by value.
#ifndef QUARNIX_FUZZ_FUZZ_SUPPORT_H_
#define QUARNIX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frames/frame.h"

namespace quarnix::fuzz {

// Reports `what` for `target` on standard error and aborts, so that
// libFuzzer keeps the input.
[[noreturn]] void Fail(std::string_view target, std::string_view what);

// The input cut at every NUL byte, in order: an input without one is a
// single part, and the empty input is one empty part.
std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size);

// The first difference between two frames, "" when there is none: name,
// reference ID, metadata, then every field's name, kind, labels, config,
// length, values (bit for bit) and validity.
std::string FrameDifference(const Frame& a, const Frame& b);

}  // namespace quarnix::fuzz

#endif  // QUARNIX_FUZZ_FUZZ_SUPPORT_H_
