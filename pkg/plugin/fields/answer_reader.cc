#include "pkg/plugin/fields/answer_reader.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "pkg/plugin/client/query_response.h"
#include "pkg/plugin/fields/metrics_frame.h"
#include "pkg/plugin/fields/string_scan.h"

namespace quarnix {

namespace {

// Deeper nesting in the parts that are skipped is left to the general road.
constexpr int kMaxDepth = 64;
// The place of a string in the body is noted in 31 bits (simdjson reads
// documents below 4 GiB, the general road the rest).
constexpr size_t kMaxBodyBytes = 0x7FFFFFFF;

// Exact powers of ten for the fast path of number reading.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The reader relies on a NUL after the body: no token goes on past it, so
// every scan stops at the body's end without counting, and no load at a
// position up to the end leaves the padding: the widest, the string scan's,
// reads kStringScanLoadBytes from there.
static_assert(kStringScanLoadBytes <= kJsonPadding, "the string scan would read past the body's padding");

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline const char* SkipSpace(const char* p) {
  while (IsSpace(*p)) ++p;
  return p;
}

// The code point of the four hex digits at `p`; -1 when they are not all hex.
int HexCodePoint(const char* p) {
  int code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexDigitValue(p[i]);
    if (digit < 0) return -1;
    code = code * 16 + digit;
  }
  return code;
}

size_t Utf8Length(int code) { return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4; }

// One escape sequence at `p` (at the backslash): its length in the answer, or
// 0 when it is not one read here (a surrogate that is not the first half of
// a pair written as two escapes, or not an escape at all). A pair is one
// escape of 12 characters whose code is the code point it stands for.
size_t EscapeLength(const char* p, int& code) {
  switch (p[1]) {
    case '"': code = '"'; return 2;
    case '\\': code = '\\'; return 2;
    case '/': code = '/'; return 2;
    case 'b': code = '\b'; return 2;
    case 'f': code = '\f'; return 2;
    case 'n': code = '\n'; return 2;
    case 'r': code = '\r'; return 2;
    case 't': code = '\t'; return 2;
    case 'u': {
      code = HexCodePoint(p + 2);
      if (code < 0xD800 || code > 0xDFFF) return code < 0 ? 0 : 6;
      if (code > 0xDBFF || p[6] != '\\' || p[7] != 'u') return 0;
      const int low = HexCodePoint(p + 8);
      if (low < 0xDC00 || low > 0xDFFF) return 0;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      return 12;
    }
    default: return 0;
  }
}

// Reads the string whose opening quote is at `p`: measures its value (the
// first pass, kWrite false: adds its bytes to `bytes`) or writes it at
// `text`, which it moves past it (the second). Runs without escapes go
// whole. The position after the closing quote, or null when it is not one
// read here.
template <bool kWrite>
inline const char* ReadStringValue(const char* p, size_t& bytes, char*& text) {
  ++p;
  for (;;) {
    const char* const special = FindStringSpecial(p);
    const size_t run = static_cast<size_t>(special - p);
    if constexpr (kWrite) {
      // An empty text may meet a column with no text bytes at all.
      if (run != 0) std::memcpy(text, p, run);
      text += run;
    } else {
      bytes += run;
    }
    p = special;
    if (*p == '"') return p + 1;
    if (*p != '\\') return nullptr;  // a control character, or the end
    int code = 0;
    const size_t length = EscapeLength(p, code);
    if (length == 0) return nullptr;
    if constexpr (kWrite) {
      text = WriteUtf8(text, static_cast<uint32_t>(code));
    } else {
      bytes += Utf8Length(code);
    }
    p += length;
  }
}

// A string's contents as they stand in the answer, [begin, end).
struct StringToken {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool escaped = false;
};

// Reads the string whose opening quote is at `p`; the position after its
// closing quote, or null when it is not one read here.
inline const char* ScanString(const char* p, StringToken& token) {
  size_t bytes = 0;
  char* unused = nullptr;
  const char* const after = ReadStringValue<false>(p, bytes, unused);
  if (after == nullptr) return nullptr;
  token.begin = p + 1;
  token.end = after - 1;
  // Every escape is longer than what it stands for.
  token.escaped = bytes < static_cast<size_t>(token.end - token.begin);
  return after;
}

// Reads the number at `p` into `value` as simdjson reads it and the
// conversion takes it (integers as int64 values, the rest as the nearest
// double); the position after it, or null when it is not one read here.
// Read here: the JSON number syntax with at most 19 digits after the leading
// zeros (18 digits without a fraction or exponent), whose value is 0 written as an integer or a normal
// double. Simdjson reads those the same way: exactly, or rounded to the
// nearest double.
// `integer` is set, and `integral` true, for a number written as an
// integer (which `value` then holds, rounded where beyond 2^53). Without
// kValue only whether the number reads is sure, not `value`.
template <bool kValue>
inline const char* ScanNumber(const char* p, double& value, bool& integral, int64_t& integer) {
  const char* const start = p;
  integral = false;
  const bool negative = *p == '-';
  p += negative ? 1 : 0;
  const char* const digits = p;
  uint64_t mantissa = 0;
  if (*p == '0') {
    ++p;
  } else {
    while (IsDigit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
  }
  const size_t int_digits = static_cast<size_t>(p - digits);
  if (int_digits == 0 || IsDigit(*p)) return nullptr;  // no digits, or a leading zero
  if (*p != '.' && (*p | 0x20) != 'e') {
    if (int_digits > 18) return nullptr;
    integer = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
    integral = true;
    value = static_cast<double>(integer);
    return p;
  }
  // The digits from the first one that is not 0: those that make the
  // mantissa, which they must not overflow. (Too many integer digits may
  // have wrapped the mantissa around to 0: an integer part other than "0"
  // is significant whatever the mantissa reads.)
  size_t significant = *digits == '0' ? 0 : int_digits;
  size_t fraction_digits = 0;
  if (*p == '.') {
    const char* const fraction = ++p;
    for (; IsDigit(*p); ++p) {
      significant += mantissa == 0 && *p == '0' ? 0 : 1;
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
    fraction_digits = static_cast<size_t>(p - fraction);
    if (fraction_digits == 0) return nullptr;
  }
  int64_t exponent = 0;
  if ((*p | 0x20) == 'e') {
    ++p;
    const bool negative_exponent = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const char* const exponent_digits = p;
    while (IsDigit(*p)) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (p == exponent_digits) return nullptr;
    if (negative_exponent) exponent = -exponent;
  }
  if (significant > 19) return nullptr;
  // Both factors exact, so the one rounding of the product or quotient gives
  // the nearest double (Clinger's fast path, as simdjson takes it too).
  const int64_t power = exponent - static_cast<int64_t>(fraction_digits);
  if (mantissa <= (uint64_t{1} << 53) && power >= -22 && power <= 22) {
    const double m = static_cast<double>(mantissa);
    const double magnitude = power < 0 ? m / kPowersOfTen[-power] : m * kPowersOfTen[power];
    value = negative ? -magnitude : magnitude;
    return p;
  }
  if constexpr (!kValue) {
    // A mantissa that is not 0 (below 10^19) times a power of ten well
    // inside the range of normal doubles reads as a normal double.
    if (mantissa != 0 && power >= -300 && power <= 288) return p;
  }
  double parsed = 0;
  const std::from_chars_result read = std::from_chars(start, p, parsed);
  if (read.ec != std::errc() || read.ptr != p || !std::isnormal(parsed)) return nullptr;
  value = parsed;
  return p;
}

template <bool kValue>
inline const char* ScanNumber(const char* p, double& value) {
  bool integral = false;
  int64_t integer = 0;
  return ScanNumber<kValue>(p, value, integral, integer);
}

// The literal `word` at `p`; the position after it, or null.
template <size_t N>
inline const char* ScanLiteral(const char* p, const char (&word)[N]) {
  return std::memcmp(p, word, N - 1) == 0 ? p + N - 1 : nullptr;
}

// Reads the members of an object from its opening brace at `p`, handing each
// key and the position of its value to `member`, which returns the position
// after the value (null to stop). The position after the object, or null.
template <typename Member>
const char* ReadObject(const char* p, Member member) {
  if (*p != '{') return nullptr;
  p = SkipSpace(p + 1);
  if (*p == '}') return p + 1;
  for (;;) {
    StringToken key;
    if (*p != '"' || (p = ScanString(p, key)) == nullptr) return nullptr;
    p = SkipSpace(p);
    if (*p != ':') return nullptr;
    if ((p = member(key, SkipSpace(p + 1))) == nullptr) return nullptr;
    p = SkipSpace(p);
    if (*p == '}') return p + 1;
    if (*p != ',') return nullptr;
    p = SkipSpace(p + 1);
  }
}

// Skips one value of any kind, checking it; the position after it, or null.
const char* SkipValue(const char* p, int depth) {
  if (depth > kMaxDepth) return nullptr;
  switch (*p) {
    case '{':
      return ReadObject(p, [depth](const StringToken&, const char* value) { return SkipValue(value, depth + 1); });
    case '[': {
      p = SkipSpace(p + 1);
      if (*p == ']') return p + 1;
      for (;;) {
        if ((p = SkipValue(p, depth + 1)) == nullptr) return nullptr;
        p = SkipSpace(p);
        if (*p == ']') return p + 1;
        if (*p != ',') return nullptr;
        p = SkipSpace(p + 1);
      }
    }
    case '"': {
      StringToken token;
      return ScanString(p, token);
    }
    case 't': return ScanLiteral(p, "true");
    case 'f': return ScanLiteral(p, "false");
    case 'n': return ScanLiteral(p, "null");
    default: {
      double ignored;
      return *p == '-' || IsDigit(*p) ? ScanNumber<false>(p, ignored) : nullptr;
    }
  }
}

// A field's columns as the first pass writes them.
struct Column {
  FieldKind kind = FieldKind::kUnknown;
  PageVector<char> fixed;       // Float64 and Time: 8 bytes a value; Bool: 1
  PageVector<int32_t> offsets;  // String: 0, then each value's end
  size_t text_bytes = 0;        // String: the bytes of its values so far
};

// Marks a string whose value is not the text between its quotes as it
// stands; the other 31 bits of a noted string hold its offset in the body.
constexpr uint32_t kEscaped = uint32_t{1} << 31;

// What the first pass found and wrote.
struct Plan {
  const char* begin = nullptr;  // the body
  std::vector<ResponseMetadata> metadata;
  std::vector<Column> columns;
  // Where each string value that is not empty begins in the body, with
  // kEscaped, in the order of the rows and of the columns within a row:
  // the second pass copies the values from there.
  PageVector<uint32_t> strings;
  size_t rows = 0;
  NullCells* nulls = nullptr;  // where null cells are noted, if anywhere
};

// Notes that the cell of `column` in the row being read is null.
void NoteNull(const Column& column, Plan& plan) {
  if (plan.nulls == nullptr) return;
  const size_t i = static_cast<size_t>(&column - plan.columns.data());
  plan.nulls->push_back(plan.rows * plan.columns.size() + i);
}

// Reads one cell for `column` at `p` and writes its value: the position after
// it, or null when the cell does not fit or is not read here. A string's
// value is measured and its place noted, to be copied by the second pass.
inline const char* ReadCell(const char* p, Column& column, Plan& plan) {
  switch (column.kind) {
    case FieldKind::kFloat64: {
      double value = 0;
      if (*p == 'n') {
        p = ScanLiteral(p, "null");
        NoteNull(column, plan);
      } else if (*p == '-' || IsDigit(*p)) {
        p = ScanNumber<true>(p, value);
      } else {
        return nullptr;
      }
      AppendBytes(column.fixed, value);
      return p;
    }
    case FieldKind::kString: {
      if (*p == 'n') {
        p = ScanLiteral(p, "null");
        column.offsets.push_back(static_cast<int32_t>(column.text_bytes));
        NoteNull(column, plan);
        return p;
      }
      if (*p != '"') return nullptr;
      const size_t before = column.text_bytes;
      char* unused = nullptr;
      const char* const after = ReadStringValue<false>(p, column.text_bytes, unused);
      // More text than a field holds is left to the general road, which refuses it.
      if (after == nullptr || column.text_bytes > Field::kMaxTextBytes) return nullptr;
      column.offsets.push_back(static_cast<int32_t>(column.text_bytes));
      const size_t bytes = column.text_bytes - before;
      if (bytes != 0) {
        // Every escape is longer than what it stands for.
        const bool escaped = bytes < static_cast<size_t>(after - p - 2);
        plan.strings.push_back(static_cast<uint32_t>(p + 1 - plan.begin) | (escaped ? kEscaped : 0));
      }
      return after;
    }
    case FieldKind::kBool: {
      char truth = 0;
      if (*p == 't') {
        p = ScanLiteral(p, "true");
        truth = 1;
      } else if (*p == 'f') {
        p = ScanLiteral(p, "false");
      } else if (*p == 'n') {
        p = ScanLiteral(p, "null");
        NoteNull(column, plan);
      } else {
        return nullptr;
      }
      AppendBytes(column.fixed, truth);
      return p;
    }
    case FieldKind::kTime: {
      double millis = 0;
      bool integral = false;
      int64_t integer = 0;
      int64_t nanos = 0;
      if (!(*p == '-' || IsDigit(*p)) || (p = ScanNumber<true>(p, millis, integral, integer)) == nullptr)
        return nullptr;
      // Whole milliseconds, as they usually come, are simply scaled:
      // MillisToUnixNanos gives the same for them, and fails exactly when
      // the product does not fit (below 2^53 the quotient and remainder it
      // takes are exact; beyond, neither fits).
      if (integral ? __builtin_mul_overflow(integer, int64_t{1000000}, &nanos) : !MillisToUnixNanos(millis, nanos)) {
        return nullptr;
      }
      AppendBytes(column.fixed, nanos);
      return p;
    }
    default: return nullptr;
  }
}

// The rows read so far before the columns are sized for the rest.
constexpr size_t kSampleRows = 64;

// Makes room in every column for a little less than the rows that the rest
// of the answer holds if its rows are as long as the first kSampleRows: the
// columns seldom grow (by doubling), and once cut to their values
// (ShrinkToFit) a column of the next answer of the same size finds them
// again in the warm cache, which hands out only mappings at least as large
// as asked for.
void ReserveRows(Plan& plan, size_t sample_bytes, size_t rest_bytes) {
  const size_t rows = rest_bytes / std::max<size_t>(sample_bytes / kSampleRows, 1) / 16 * 15 + 16;
  size_t strings = 0;
  for (Column& column : plan.columns) {
    if (column.kind == FieldKind::kString) {
      column.offsets.reserve(column.offsets.size() + rows);
      ++strings;
    } else {
      column.fixed.reserve(column.fixed.size() + rows * FieldKindWidth(column.kind));
    }
  }
  plan.strings.reserve(plan.strings.size() + rows * strings);
}

// The first pass over the rows of "d", from its opening bracket at `p` to
// the body's `end`: the position after its closing bracket, or null. Every
// row has exactly one cell per column.
const char* ReadRows(const char* p, const char* end, Plan& plan) {
  std::vector<Column>& columns = plan.columns;
  for (Column& column : columns) {
    if (column.kind == FieldKind::kString) column.offsets.push_back(0);
  }
  plan.rows = 0;
  p = SkipSpace(p + 1);
  if (*p == ']') return p + 1;
  const size_t last = columns.size() - 1;
  const char* const first = p;
  for (;;) {
    if (*p != '[') return nullptr;
    p = SkipSpace(p + 1);
    for (size_t i = 0;; ++i) {
      if ((p = ReadCell(p, columns[i], plan)) == nullptr) return nullptr;
      p = SkipSpace(p);
      if (i == last) break;
      if (*p != ',') return nullptr;
      p = SkipSpace(p + 1);
    }
    if (*p != ']') return nullptr;
    if (++plan.rows == kSampleRows) ReserveRows(plan, static_cast<size_t>(p - first), static_cast<size_t>(end - p));
    p = SkipSpace(p + 1);
    if (*p == ']') return p + 1;
    if (*p != ',') return nullptr;
    p = SkipSpace(p + 1);
  }
}

bool KeyIs(const StringToken& key, std::string_view name) {
  return !key.escaped && EqualsIgnoreCase(std::string_view(key.begin, static_cast<size_t>(key.end - key.begin)), name);
}

// The first pass over the whole answer (see the header); false to decline.
bool Check(const char* p, const char* end, Plan& plan) {
  bool seen_object = false;
  bool seen_rows = false;
  plan.begin = p;
  p = ReadObject(SkipSpace(p), [&](const StringToken& key, const char* value) -> const char* {
    if (!KeyIs(key, "object")) return key.escaped ? nullptr : SkipValue(value, 1);
    if (seen_object) return nullptr;
    seen_object = true;
    const char* metadata = nullptr;
    const char* after = ReadObject(value, [&](const StringToken& inner, const char* v) -> const char* {
      if (KeyIs(inner, "metadata")) {
        if (metadata != nullptr || seen_rows || *v != '[') return nullptr;
        const char* metadata_end = SkipValue(v, 2);
        if (metadata_end == nullptr) return nullptr;
        Result<std::vector<ResponseMetadata>> columns = DecodeResponseMetadata(
            std::string_view(v, static_cast<size_t>(metadata_end - v)), JsonParserPool::Default());
        if (!columns.ok() || columns->empty()) return nullptr;
        plan.metadata = std::move(*columns);
        metadata = v;
        return metadata_end;
      }
      if (KeyIs(inner, "d")) {
        if (metadata == nullptr || seen_rows || *v != '[') return nullptr;
        seen_rows = true;
        plan.columns.resize(plan.metadata.size());
        for (size_t i = 0; i < plan.columns.size(); ++i) plan.columns[i].kind = getTypeArray(plan.metadata[i].Type);
        return ReadRows(v, end, plan);
      }
      return inner.escaped ? nullptr : SkipValue(v, 2);
    });
    return seen_rows ? after : nullptr;
  });
  return p != nullptr && seen_object && SkipSpace(p) == end;
}

// The second pass: copies the string values from where the first pass noted
// them into `texts` (one per column, empty for a column of another kind),
// row by row, and hands the body's pages behind it to the texts or gives
// them back. False when a value reads differently from the first time.
//
// A text whose next bytes would land on fresh pages takes a granule of the
// body that has been read instead (PageVector::TakeGranule): the pages of
// the answer become those of the frame, with neither a fresh page (which
// the kernel must clear first) nor a copy. A few read granules are kept
// for that; the rest go back to the system as the pass goes on.
bool CopyStrings(const Plan& plan, std::vector<PageVector<char>>& texts, PageVector<char>& body) {
  constexpr size_t kGranule = PageMemory::kGranule;
  struct Text {
    size_t column;
    char* data;
    size_t ready;  // bytes from the start in memory or about to be written
  };
  std::vector<Text> columns;
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    if (plan.columns[i].kind == FieldKind::kString) columns.push_back({i, texts[i].data(), texts[i].WarmBytes()});
  }
  const size_t kept = (columns.size() + 1) * kGranule;
  size_t body_front = 0;  // the body's granules before it are handed over or given back
  size_t read = 0;        // the granules before it hold no value still to copy
  const uint32_t* next = plan.strings.data();
  const uint32_t* const last = next + plan.strings.size();
  for (size_t r = 0; r < plan.rows; ++r) {
    for (Text& text : columns) {
      const int32_t* const ends = plan.columns[text.column].offsets.data();
      const size_t begin = static_cast<size_t>(ends[r]);
      const size_t end = static_cast<size_t>(ends[r + 1]);
      if (begin == end) continue;
      if (next == last) return false;
      const uint32_t noted = *next++;
      const size_t at = noted & ~kEscaped;
      read = (at - 1) / kGranule * kGranule;  // the opening quote's granule is still read
      while (end > text.ready) {
        if (body_front + kGranule <= read && texts[text.column].TakeGranule(text.ready, body, body_front)) {
          body_front += kGranule;
          text.ready += kGranule;
        } else {
          text.ready = (end + kGranule - 1) / kGranule * kGranule;
        }
      }
      const char* const from = plan.begin + at;
      char* const to = text.data + begin;
      if ((noted & kEscaped) == 0) {
        std::memcpy(to, from, end - begin);
        continue;
      }
      size_t unused = 0;
      char* written = to;
      if (ReadStringValue<true>(from - 1, unused, written) == nullptr || written != text.data + end) return false;
    }
    if (read > body_front + kept) {
      body_front = read - kept;
      body.DiscardPrefix(body_front);
    }
  }
  return next == last;
}

}  // namespace

Result<std::unique_ptr<Frame>> ReadMetricsFrame(std::string_view name, PageVector<char>& body, std::string_view refId,
                                                NullCells* nulls) {
  const size_t nulls_before = nulls != nullptr ? nulls->size() : 0;
  const auto declined = [&] {
    if (nulls != nullptr) nulls->resize(nulls_before);
    return Result<std::unique_ptr<Frame>>(std::unique_ptr<Frame>());
  };
  if (body.size() >= kMaxBodyBytes || body.capacity() - body.size() < kJsonPadding) return declined();
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  std::memset(body.data() + body.size(), 0, kJsonPadding);
  if (!simdjson::validate_utf8(begin, body.size())) return declined();
  Plan plan;
  plan.nulls = nulls;
  if (!Check(begin, end, plan)) return declined();
  // The columns were sized from an estimate: the frame keeps what its values
  // take, as the warm cache counts it.
  for (Column& column : plan.columns) {
    column.fixed.ShrinkToFit();
    column.offsets.ShrinkToFit();
  }

  // From here on the answer's pages go as they are read.
  std::vector<PageVector<char>> texts(plan.columns.size());
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    if (plan.columns[i].kind == FieldKind::kString) texts[i].Extend(plan.columns[i].text_bytes);
  }
  if (!CopyStrings(plan, texts, body)) {
    return Error::New("internal error: the search answer read differently the second time");
  }
  auto frame = std::make_unique<Frame>(std::string(name));
  frame->SetRefID(std::string(refId));
  frame->fields().reserve(plan.columns.size());
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    Column& column = plan.columns[i];
    Field* field = frame->AddField(std::make_unique<Field>(plan.metadata[i].Name, column.kind));
    if (Error err =
            field->AdoptUnchecked(plan.rows, std::move(column.fixed), std::move(column.offsets), std::move(texts[i]))) {
      return err;
    }
  }
  return frame;
}

}  // namespace quarnix
