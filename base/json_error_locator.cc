#include "base/json_error_locator.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quarnix {

namespace {

// The diagnostic scanner notes each spot that simdjson cannot store as a
// patch, in offset order. Its container stack is explicit: no input can
// exhaust the call stack.

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// One repair: replace `length` bytes at `offset` with `text`.
struct Patch {
  enum class Why { kBigInteger, kInvalidUtf8, kLoneSurrogate };
  Why why;
  size_t offset;
  size_t length;
  std::string_view text;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The character at the start of `rest` in single quotes, the way a person
// reads it: 'x', '\n', '\x01', 'é', or '\xff' for a byte that starts no valid
// UTF-8 sequence.
std::string QuoteChar(std::string_view rest) {
  static constexpr char kHex[] = "0123456789abcdef";
  const unsigned char c = static_cast<unsigned char>(rest[0]);
  std::string out = "'";
  if (c >= 0x80) {
    const size_t n = ValidUtf8SequenceLength(rest);
    if (n > 0) {
      out.append(rest.substr(0, n));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  } else if (c == '\'' || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c < 0x20 || c == 0x7f) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
  out.push_back('\'');
  return out;
}

// A number's text cut to at most 40 bytes, with "..." where it was cut.
std::string ShortToken(std::string_view token) {
  std::string out(Utf8Prefix(token, 40));
  if (out.size() < token.size()) out += "...";
  return out;
}

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view in) : in_(in) {}

  // The first fault of the text, or ok when the text is valid JSON.
  Error Scan();

  const std::vector<Patch>& patches() const { return patches_; }

  // The text with every patch applied.
  std::string Repaired() const;

 private:
  Error Eof() const { return Error::New("unexpected end of JSON input"); }
  Error Invalid(size_t at, std::string_view context) const {
    return Error::New(StrCat("invalid character ", QuoteChar(in_.substr(at)), " ", context, " at offset ", at));
  }
  void SkipSpace() {
    while (i_ < in_.size() && IsJsonSpace(in_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= in_.size(); }

  Error ScanString();
  Error ScanUnicodeEscape();  // at the 'u' of a \u escape
  Error ScanNumber();
  Error ScanLiteral(std::string_view literal);
  // From just before a member's key to just after its colon.
  Error ScanKey();

  std::string_view in_;
  size_t i_ = 0;
  std::vector<Patch> patches_;
};

Error JsonScanner::Scan() {
  enum Container : char { kArray, kObject };
  std::vector<Container> stack;
  for (;;) {
    // Expect a value.
    SkipSpace();
    if (AtEnd()) return Eof();
    if (stack.size() + 1 > kJsonMaxDepth) {
      return Error::New(StrCat("exceeded maximum nesting depth of ", kJsonMaxDepth, " at offset ", i_));
    }
    Error err;
    const char c = in_[i_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (in_[i_] == close) {
        ++i_;
      } else {
        stack.push_back(c == '{' ? kObject : kArray);
        if (c == '{' && (err = ScanKey())) return err;
        continue;
      }
    } else if (c == '"') {
      err = ScanString();
    } else if (c == '-' || IsDigit(c)) {
      err = ScanNumber();
    } else if (c == 't') {
      err = ScanLiteral("true");
    } else if (c == 'f') {
      err = ScanLiteral("false");
    } else if (c == 'n') {
      err = ScanLiteral("null");
    } else {
      return Invalid(i_, "looking for beginning of value");
    }
    if (err) return err;

    // A value ended: close containers until one expects another value.
    for (;;) {
      SkipSpace();
      if (stack.empty()) {
        if (!AtEnd()) return Invalid(i_, "after top-level value");
        return Error();
      }
      if (AtEnd()) return Eof();
      const char d = in_[i_];
      if (stack.back() == kArray) {
        if (d == ',') {
          ++i_;
          break;
        }
        if (d != ']') return Invalid(i_, "after array element");
      } else {
        if (d == ',') {
          ++i_;
          if ((err = ScanKey())) return err;
          break;
        }
        if (d != '}') return Invalid(i_, "after object key:value pair");
      }
      ++i_;
      stack.pop_back();
    }
  }
}

Error JsonScanner::ScanKey() {
  SkipSpace();
  if (AtEnd()) return Eof();
  if (in_[i_] != '"') return Invalid(i_, "looking for beginning of object key string");
  if (Error err = ScanString()) return err;
  SkipSpace();
  if (AtEnd()) return Eof();
  if (in_[i_] != ':') return Invalid(i_, "after object key");
  ++i_;
  return Error();
}

Error JsonScanner::ScanString() {
  ++i_;  // the opening quotation mark
  for (;;) {
    if (AtEnd()) return Eof();
    const unsigned char c = static_cast<unsigned char>(in_[i_]);
    if (c == '"') {
      ++i_;
      return Error();
    }
    if (c == '\\') {
      ++i_;
      if (AtEnd()) return Eof();
      switch (in_[i_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': ++i_; break;
        case 'u':
          if (Error err = ScanUnicodeEscape()) return err;
          break;
        default: return Invalid(i_, "in string escape code");
      }
    } else if (c < 0x20) {
      return Invalid(i_, "in string literal");
    } else if (c < 0x80) {
      ++i_;
    } else {
      const size_t n = ValidUtf8SequenceLength(in_.substr(i_));
      if (n == 0) {
        patches_.push_back({Patch::Why::kInvalidUtf8, i_, 1, kReplacementChar});
        ++i_;
      } else {
        i_ += n;
      }
    }
  }
}

Error JsonScanner::ScanUnicodeEscape() {
  // Reads the four hex digits after the 'u' at `at`; -1 with `err` set on a fault.
  auto read_hex4 = [this](size_t at, Error& err) -> int {
    int value = 0;
    for (size_t k = at + 1; k <= at + 4; ++k) {
      if (k >= in_.size()) {
        err = Eof();
        return -1;
      }
      const int h = HexDigitValue(in_[k]);
      if (h < 0) {
        err = Invalid(k, "in \\u hexadecimal character escape");
        return -1;
      }
      value = value * 16 + h;
    }
    return value;
  };
  const size_t start = i_ - 1;  // the backslash
  Error err;
  const int unit = read_hex4(i_, err);
  if (unit < 0) return err;
  i_ += 5;
  if (unit < 0xD800 || unit > 0xDFFF) return Error();
  // A high surrogate followed by an escaped low surrogate is one character;
  // anything else leaves a lone surrogate, which becomes U+FFFD.
  if (unit <= 0xDBFF && i_ + 1 < in_.size() && in_[i_] == '\\' && in_[i_ + 1] == 'u') {
    Error ignored;
    const int low = read_hex4(i_ + 1, ignored);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      i_ += 6;
      return Error();
    }
  }
  patches_.push_back({Patch::Why::kLoneSurrogate, start, 6, "\\ufffd"});
  return Error();
}

Error JsonScanner::ScanNumber() {
  const size_t start = i_;
  if (in_[i_] == '-') ++i_;
  if (AtEnd()) return Eof();
  if (in_[i_] == '0') {
    ++i_;
  } else if (IsDigit(in_[i_])) {
    while (!AtEnd() && IsDigit(in_[i_])) ++i_;
  } else {
    return Invalid(i_, "in numeric literal");
  }
  bool integer = true;
  if (!AtEnd() && in_[i_] == '.') {
    integer = false;
    ++i_;
    if (AtEnd()) return Eof();
    if (!IsDigit(in_[i_])) return Invalid(i_, "after decimal point in numeric literal");
    while (!AtEnd() && IsDigit(in_[i_])) ++i_;
  }
  if (!AtEnd() && (in_[i_] == 'e' || in_[i_] == 'E')) {
    integer = false;
    ++i_;
    if (AtEnd()) return Eof();
    if (in_[i_] == '+' || in_[i_] == '-') ++i_;
    if (AtEnd()) return Eof();
    if (!IsDigit(in_[i_])) return Invalid(i_, "in exponent of numeric literal");
    while (!AtEnd() && IsDigit(in_[i_])) ++i_;
  }
  const std::string token(in_.substr(start, i_ - start));
  if (integer) {
    // simdjson keeps integers as int64 or uint64; wider ones are read as
    // binary64 through an exponent suffix.
    const char* first = token.data();
    const char* last = first + token.size();
    std::from_chars_result r;
    if (token[0] == '-') {
      int64_t v;
      r = std::from_chars(first, last, v);
    } else {
      uint64_t v;
      r = std::from_chars(first, last, v);
    }
    if (r.ec == std::errc()) return Error();
    patches_.push_back({Patch::Why::kBigInteger, i_, 0, "e0"});
  }
  const double v = std::strtod(token.c_str(), nullptr);
  if (std::isinf(v)) {
    return Error::New(StrCat("number ", ShortToken(token), " out of range at offset ", start));
  }
  return Error();
}

Error JsonScanner::ScanLiteral(std::string_view literal) {
  ++i_;  // the first letter chose the literal
  for (size_t k = 1; k < literal.size(); ++k, ++i_) {
    if (AtEnd()) return Eof();
    if (in_[i_] != literal[k]) {
      return Invalid(i_, StrCat("in literal ", literal, " (expecting ", QuoteChar(literal.substr(k)), ")"));
    }
  }
  return Error();
}

std::string JsonScanner::Repaired() const {
  std::string out;
  out.reserve(in_.size() + patches_.size() * 4);
  size_t at = 0;
  for (const Patch& p : patches_) {  // in offset order: the scan runs forward
    out.append(in_.substr(at, p.offset - at));
    out.append(p.text);
    at = p.offset + p.length;
  }
  out.append(in_.substr(at));
  return out;
}

// The message for a refusal that the scanner found no fault for.
Error DescribeByCode(const JsonScanner& scanner, std::string_view text, simdjson::error_code code) {
  for (const Patch& p : scanner.patches()) {
    const bool relevant = (code == simdjson::UTF8_ERROR && p.why == Patch::Why::kInvalidUtf8) ||
                          (code == simdjson::STRING_ERROR && p.why == Patch::Why::kLoneSurrogate) ||
                          (code == simdjson::NUMBER_ERROR && p.why == Patch::Why::kBigInteger);
    if (!relevant) continue;
    switch (p.why) {
      case Patch::Why::kInvalidUtf8:
        return Error::New(
            StrCat("invalid UTF-8 byte ", QuoteChar(text.substr(p.offset)), " in string literal at offset ", p.offset));
      case Patch::Why::kLoneSurrogate:
        return Error::New(
            StrCat("lone surrogate ", text.substr(p.offset, p.length), " in string literal at offset ", p.offset));
      case Patch::Why::kBigInteger: {
        size_t start = p.offset;
        while (start > 0 && (IsDigit(text[start - 1]) || text[start - 1] == '-')) --start;
        return Error::New(StrCat("number ", ShortToken(text.substr(start, p.offset - start)),
                                 " out of 64-bit integer range at offset ", start));
      }
    }
  }
  switch (code) {
    case simdjson::MEMALLOC: return Error::New("out of memory while reading JSON");
    case simdjson::CAPACITY: return Error::New(StrCat("JSON document of ", text.size(), " bytes is too large"));
    case simdjson::DEPTH_ERROR: return Error::New(StrCat("exceeded maximum nesting depth of ", kJsonMaxDepth));
    default: return Error::New(StrCat("invalid JSON: ", simdjson::error_message(code)));
  }
}

}  // namespace

Error DescribeJsonError(std::string_view text, simdjson::error_code code) {
  JsonScanner scanner(text);
  if (Error fault = scanner.Scan()) return fault;
  return DescribeByCode(scanner, text, code);
}

Result<std::string> RepairJson(std::string_view text, simdjson::error_code code) {
  JsonScanner scanner(text);
  if (Error fault = scanner.Scan()) return fault;
  if (scanner.patches().empty()) return DescribeByCode(scanner, text, code);
  return scanner.Repaired();
}

}  // namespace quarnix
