// Small text helpers shared by every subsystem: concatenation and the
// Go-style renderings (%q, %f) that some of our messages use.
// All functions are pure and thread-safe.
#ifndef QUARNIX_BASE_STRINGS_H_
#define QUARNIX_BASE_STRINGS_H_

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quarnix {

namespace strings_internal {
inline void AppendPiece(std::string& out, std::string_view s) { out.append(s); }
inline void AppendPiece(std::string& out, const char* s) { out.append(s); }
inline void AppendPiece(std::string& out, const std::string& s) { out.append(s); }
inline void AppendPiece(std::string& out, char c) { out.push_back(c); }
template <std::integral I>
requires(!std::same_as<I, char> && !std::same_as<I, bool>) void AppendPiece(std::string& out, I v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The most bytes a piece can add, so that the result grows only once.
inline size_t PieceSize(std::string_view s) { return s.size(); }
inline size_t PieceSize(const char* s) { return std::char_traits<char>::length(s); }
inline size_t PieceSize(const std::string& s) { return s.size(); }
inline size_t PieceSize(char) { return 1; }
template <std::integral I>
requires(!std::same_as<I, char> && !std::same_as<I, bool>) size_t PieceSize(I) {
  return 20;  // the digits of any 64-bit value, with a sign
}
}  // namespace strings_internal

// Appends every argument's text form to `out` (integers in decimal).
template <typename... Args>
void StrAppend(std::string& out, const Args&... args) {
  out.reserve(out.size() + (size_t{0} + ... + strings_internal::PieceSize(args)));
  (strings_internal::AppendPiece(out, args), ...);
}

// Concatenates the arguments' text forms (integers in decimal).
template <typename... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  StrAppend(out, args...);
  return out;
}

// Go's %q for a text: double-quoted, with backslash escapes for the quote, the
// backslash, control characters and invalid UTF-8 bytes (\x..); printable
// Unicode is kept as is.
// Copies `s` to `p`, which has room for it, and returns the end of the copy.
// An empty `s` may have no address at all; nothing is copied then.
inline char* CopyText(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

std::string GoQuote(std::string_view s);

// Go's %f: fixed notation with six decimals ("0.500000"); NaN and infinities
// as "NaN", "+Inf" and "-Inf".
std::string FormatFixed6(double v);

// True when `s` is a decimal integer with an optional sign that fits int64.
bool ParseInt64(std::string_view s, long long& out);

// The value of a hexadecimal digit (either case); -1 for any other byte.
// Every reader of hexadecimal text in the plugin goes through it.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// True when `s` is 1 to 16 hexadecimal digits (either case, no prefix);
// their value goes to `out`. False, leaving `out` alone, for anything else.
bool ParseHexUint64(std::string_view s, uint64_t& out);

// ASCII case-insensitive equality, as JSON key matching needs it.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal, or differing only in the case bit where that makes a letter.
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    const unsigned char lower = x | 0x20;
    if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

// `s` with the ASCII letters A to Z in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// ' ', or one of '\t' '\n' '\v' '\f' '\r' (9 to 13): ASCII white space.
inline bool IsAsciiSpace(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }

// Leading and trailing ASCII white space removed.
std::string_view TrimSpace(std::string_view s);

// `s` with every %XX sequence (two hexadecimal digits, either case) turned
// into its byte; nullopt when a "%" is not followed by two such digits.
std::optional<std::string> PercentDecode(std::string_view s);

// Go's truth-value spellings: "1", "t", "T", "TRUE", "true", "True" are true;
// "0", "f", "F", "FALSE", "false", "False" are false. Returns false, leaving
// `out` alone, for anything else.
bool ParseBool(std::string_view s, bool& out);

}  // namespace quarnix

#endif  // QUARNIX_BASE_STRINGS_H_
