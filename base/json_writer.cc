#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"
#include "base/utf8.h"

namespace quarnix {

namespace {

// The bytes written as they are: printable ASCII but for the five escaped
// characters. Everything else needs a look (an escape, or UTF-8 checking).
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

#if defined(__SSE2__)
// A mask of the bytes of `x` that need a look: the five, and those below
// 0x20 or from 0x80 up, which are exactly the bytes below 0x20 as signed
// chars.
inline int SpecialBytes(__m128i x) {
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8('"'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<'))),
                   _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')), _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
  return _mm_movemask_epi8(special);
}
#endif

// The length of the run of plain bytes that `s` starts with.
size_t PlainRunLength(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Pieces that overlap what is already known to be plain read no byte
  // outside `s`: the first special byte of a piece is the first of `s`.
  auto first_special = [](int mask) { return static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))); };
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      const int mask = SpecialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
      if (mask != 0) return i + first_special(mask);
    }
    if (i == n) return n;
    const int mask = SpecialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n - 16)));
    return mask == 0 ? n : n - 16 + first_special(mask);
  }
  if (n >= 8) {  // b[0, 8) and b[n - 8, n)
    const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
    const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + n - 8));
    const int mask = SpecialBytes(_mm_unpacklo_epi64(head, tail));
    if (mask == 0) return n;
    return (mask & 0xFF) != 0 ? first_special(mask) : n - 8 + first_special(mask >> 8);
  }
  if (n >= 4) {  // b[0, 4) and b[n - 4, n); the other lanes are zero, which counts as special
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, b, 4);
    std::memcpy(&tail, b + n - 4, 4);
    const int mask = SpecialBytes(_mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(head)),
                                                     _mm_cvtsi32_si128(static_cast<int>(tail)))) &
                     0xFF;
    if (mask == 0) return n;
    return (mask & 0xF) != 0 ? first_special(mask) : n - 4 + first_special(mask >> 4);
  }
#endif
  while (i < n && kPlainByte[b[i]]) ++i;
  return i;
}

// Copies the run of plain bytes that src[0, n) starts with to `dst` and
// returns its length. May write up to 15 bytes past the run at `dst`, never
// more than n bytes in all.
inline size_t CopyPlainRun(const unsigned char* src, size_t n, char* dst) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), x);
    const int mask = SpecialBytes(x);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n && kPlainByte[src[i]]; ++i) dst[i] = static_cast<char>(src[i]);
  return i;
}

// The escaped text is written in blocks of kBlock input bytes, each with
// room for the most it can take: six bytes per input byte ("\u00XX",
// "\ufffd").
constexpr size_t kBlock = 4096;
constexpr size_t kMaxPerInputByte = 6;

// Writes s[i, end) escaped at `p`, which has room for kMaxPerInputByte bytes
// for each of them and 3 more (a UTF-8 sequence may run past `end`); moves
// `i` past what it wrote and returns the end of the written text.
char* EscapeInto(std::string_view s, size_t& i, size_t end, char* p) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (i < end) {
    // Runs of bytes that need no escape are copied at once.
    const size_t run = CopyPlainRun(reinterpret_cast<const unsigned char*>(s.data()) + i, end - i, p);
    p += run;
    i += run;
    if (i == end) break;

    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        default:
          p = CopyText(p, "u00");
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 15];
      }
      ++i;
      continue;
    }
    const size_t n = ValidUtf8SequenceLength(s.substr(i));
    if (n == 0) {
      p = CopyText(p, "\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      p = CopyText(p, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      p = CopyText(p, s.substr(i, n));
    }
    i += n;
  }
  return p;
}

}  // namespace

size_t JsonStringRoom(size_t n) {
  const size_t first = std::min(n, kBlock);
  return (first + 3) * kMaxPerInputByte + 2 + (n - first);
}

char* WriteJsonString(char* p, std::string_view s) {
  size_t i = PlainRunLength(s);
  *p++ = '"';
  p = CopyText(p, s.substr(0, i));
  p = EscapeInto(s, i, s.size(), p);
  *p++ = '"';
  return p;
}

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t plain_prefix = PlainRunLength(s);
  if (plain_prefix == s.size()) {  // nothing to escape, as for most keys
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  // The escaped text is written straight into `out`, grown first by the most
  // a block of input can take, for blocks of kBlock bytes, so that a long
  // text does not reserve six times its size.
  size_t length = out.size();
  size_t i = 0;
  do {
    const size_t block_end = std::min(s.size(), i + kBlock);
    out.resize(length + (block_end - i + 3) * kMaxPerInputByte + 2);  // + the quotes
    char* p = out.data() + length;
    if (i == 0) *p++ = '"';
    p = EscapeInto(s, i, block_end, p);
    length = static_cast<size_t>(p - out.data());
  } while (i < s.size());
  out[length++] = '"';
  out.resize(length);
}

char* WriteJsonNumber(char* p, double v) {
  if (!std::isfinite(v)) return nullptr;
  if (v == 0) return CopyText(p, std::signbit(v) ? "-0" : "0");
  const double magnitude = std::fabs(v);
  // Below 2^53 every integer is exact, and the shortest fixed notation has
  // the same digits as the layout below; to_chars writes it directly, at
  // half the cost.
  if (magnitude >= 1e-6 && magnitude < 0x1p53) {
    return v == std::trunc(v) ? std::to_chars(p, p + kMaxJsonNumberBytes, static_cast<int64_t>(v)).ptr
                              : std::to_chars(p, p + kMaxJsonNumberBytes, v, std::chars_format::fixed).ptr;
  }
  // The shortest round-trip digits come from the scientific form; the layout
  // is then ours, so that large integers pad with zeros (9223372036854776000)
  // instead of printing their exact binary value.
  char buf[kMaxJsonNumberBytes];
  const char* const end = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific).ptr;
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e_pos = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+'), text.data() + text.size(), exponent);
  char digit_buf[kMaxJsonNumberBytes];
  size_t digit_count = 0;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf, digit_count);
  if (v < 0) *p++ = '-';
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    *p++ = digits[0];
    if (digits.size() > 1) {
      *p++ = '.';
      p = CopyText(p, digits.substr(1));
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    return std::to_chars(p, p + 4, exponent < 0 ? -exponent : exponent).ptr;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    p = CopyText(p, "0.");
    p = std::fill_n(p, -point, '0');
    return CopyText(p, digits);
  }
  if (static_cast<size_t>(point) >= digits.size()) {
    p = CopyText(p, digits);
    return std::fill_n(p, static_cast<size_t>(point) - digits.size(), '0');
  }
  p = CopyText(p, digits.substr(0, static_cast<size_t>(point)));
  *p++ = '.';
  return CopyText(p, digits.substr(static_cast<size_t>(point)));
}

bool AppendJsonNumber(std::string& out, double v) {
  char buf[kMaxJsonNumberBytes];
  char* const end = WriteJsonNumber(buf, v);
  if (end == nullptr) return false;
  out.append(buf, end);
  return true;
}

void AppendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (need_comma_) out_.push_back(',');
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  AppendJsonInt(out_, v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Number(double v) {
  BeforeValue();
  if (!AppendJsonNumber(out_, v)) out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

}  // namespace quarnix
