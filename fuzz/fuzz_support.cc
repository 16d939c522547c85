/*
 * Aborts on a broken expectation, cuts raw input into parts and finds the first mismatch between
 * two frames. FrameDifference compares what belongs to the frame first, then hands each pair of
 * present fields to FieldDifference and puts the field's index before its answer. Empty text means
 * equality at both levels, so a new check must return some text on a mismatch.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace quarnix::fuzz {

void Fail(std::string_view target, std::string_view what) {
  // A string_view need not end in NUL, so the length is passed along, as the int that "%.*s"
  // takes.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(), static_cast<int>(what.size()),
               what.data());
  std::abort();
}

std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  // Adjacent NULs keep an empty part between them: a, NUL, NUL, b gives "a", "" and "b".
  for (size_t nul = input.find('\0'); nul != std::string_view::npos; nul = input.find('\0', start)) {
    parts.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  // The rest is added even when empty, so the result has at least one part.
  parts.emplace_back(input.substr(start));
  return parts;
}

namespace {

std::string FieldDifference(const Field& a, const Field& b) {
  if (a.name() != b.name()) return StrCat("name ", GoQuote(a.name()), " != ", GoQuote(b.name()));
  if (a.kind() != b.kind()) return StrCat("kind ", FieldKindName(a.kind()), " != ", FieldKindName(b.kind()));
  if (a.labels() != b.labels()) return "labels differ";
  if (a.config() != b.config()) return "config differs";
  if (a.Len() != b.Len()) return StrCat("length ", a.Len(), " != ", b.Len());
  // Bytes are compared, not numbers: a NaN matches the same NaN, while 0.0 and -0.0 differ.
  if (a.FixedBytes() != b.FixedBytes()) return "fixed-width values differ";
  if (a.BoolBytes() != b.BoolBytes()) return "truth values differ";
  if (!std::ranges::equal(a.Offsets(), b.Offsets())) return "text offsets differ";
  if (a.TextBytes() != b.TextBytes()) return "text bytes differ";
  if (!std::ranges::equal(a.Validity(), b.Validity()) || a.NullCount() != b.NullCount()) return "validity differs";
  return "";
}

}  // namespace

std::string FrameDifference(const Frame& a, const Frame& b) {
  if (a.name() != b.name()) return StrCat("frame name ", GoQuote(a.name()), " != ", GoQuote(b.name()));
  if (a.refId() != b.refId()) return StrCat("reference ID ", GoQuote(a.refId()), " != ", GoQuote(b.refId()));
  if (a.meta() != b.meta()) return "metadata differs";
  if (a.fields().size() != b.fields().size()) {
    return StrCat("field count ", a.fields().size(), " != ", b.fields().size());
  }
  for (size_t i = 0; i < a.fields().size(); ++i) {
    const Field* fa = a.fields()[i].get();
    const Field* fb = b.fields()[i].get();
    // Two null fields count as equal; skipping them keeps the dereference below valid.
    if (fa == nullptr || fb == nullptr) {
      if (fa != fb) return StrCat("field ", i, ": absent on one side");
      continue;
    }
    if (std::string d = FieldDifference(*fa, *fb); !d.empty()) return StrCat("field ", i, ": ", d);
  }
  return "";
}

}  // namespace quarnix::fuzz
