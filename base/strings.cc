/*
 * Quotes, formats, parses and decodes short texts without keeping any state. The parsers build
 * their value in a local and store it only once the whole input has been accepted, so a false
 * return leaves the caller's variable as it was. Hexadecimal digits go through HexDigitValue, and
 * white space through IsAsciiSpace, both inline in the header.
 */
#include "base/strings.h"

#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace quarnix {

std::string GoQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Exact when nothing needs escaping: the text and its two quotes.
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = ValidUtf8SequenceLength(s.substr(i));
    // A byte that starts no valid sequence is escaped alone and the scan resumes at the next byte,
    // so one bad byte does not swallow the valid text after it.
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatFixed6(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 digits before the point; with a sign, the point, six decimals and
  // the terminator that is 318 bytes.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

bool ParseInt64(std::string_view s, long long& out) {
  if (s.empty()) return false;
  size_t start = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    start = 1;
  }
  std::string_view digits = s.substr(start);
  if (digits.empty()) return false;
  // Parse the magnitude as unsigned so that the minimum int64 is accepted.
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars takes no minus sign for an unsigned type, so "+-5" fails here, as do trailing
  // characters and magnitudes beyond 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (negative) {
    if (magnitude > 9223372036854775808ull) return false;
    // The magnitude 2^63 has no positive int64 to negate, so the minimum is written out directly.
    out = magnitude == 9223372036854775808ull ? static_cast<long long>(-9223372036854775807ll - 1)
                                              : -static_cast<long long>(magnitude);
  } else {
    if (magnitude > 9223372036854775807ull) return false;
    out = static_cast<long long>(magnitude);
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result points into the caller's bytes and is valid only as long as they are.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

bool ParseHexUint64(std::string_view s, uint64_t& out) {
  // Sixteen digits fill 64 bits exactly, so the shift below never loses a digit: "7f" goes from 0
  // to 7 to 0x7f.
  if (s.empty() || s.size() > 16) return false;
  uint64_t value = 0;
  for (char c : s) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  out = value;
  return true;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: for "%4", i + 2 equals the size and decoding fails.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigitValue(s[i + 1]);
    const int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    // Decoded bytes are not scanned again, so "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

}  // namespace quarnix
