#include "base/json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quarnix {

namespace {

// ---- The diagnostic scanner -------------------------------------------------
//
// A second, plain reading of the grammar, run only after simdjson refused a
// text. It finds the first fault in document order and describes it, and it
// notes the spots that are valid JSON but that simdjson cannot store (integers
// beyond 64 bits, invalid UTF-8 inside strings, lone surrogate escapes) as
// patches, so that the caller can parse a repaired copy. The container stack is
// explicit: no input can exhaust the call stack.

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// A text cut to at most `limit` bytes (on a UTF-8 boundary) with "..." added.
std::string_view Shorten(std::string_view s, size_t limit, bool& cut) {
  cut = s.size() > limit;
  if (!cut) return s;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string ShortToken(std::string_view token) {
  bool cut = false;
  std::string out(Shorten(token, 40, cut));
  if (cut) out += "...";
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
    return Error::New(StrCat("invalid character ", QuoteChar(in_.substr(at)), " ", context,
                             " at offset ", at));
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
      return Error::New(
          StrCat("exceeded maximum nesting depth of ", kJsonMaxDepth, " at offset ", i_));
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
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u':
          if (Error err = ScanUnicodeEscape()) return err;
          break;
        default:
          return Invalid(i_, "in string escape code");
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
      const int h = HexValue(in_[k]);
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
      return Invalid(i_, StrCat("in literal ", literal, " (expecting ",
                                QuoteChar(literal.substr(k)), ")"));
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
Error DescribeByCode(const JsonScanner& scanner, std::string_view text,
                     simdjson::error_code code) {
  for (const Patch& p : scanner.patches()) {
    const bool relevant =
        (code == simdjson::UTF8_ERROR && p.why == Patch::Why::kInvalidUtf8) ||
        (code == simdjson::STRING_ERROR && p.why == Patch::Why::kLoneSurrogate) ||
        (code == simdjson::NUMBER_ERROR && p.why == Patch::Why::kBigInteger);
    if (!relevant) continue;
    switch (p.why) {
      case Patch::Why::kInvalidUtf8:
        return Error::New(StrCat("invalid UTF-8 byte ", QuoteChar(text.substr(p.offset)),
                                 " in string literal at offset ", p.offset));
      case Patch::Why::kLoneSurrogate:
        return Error::New(StrCat("lone surrogate ", text.substr(p.offset, p.length),
                                 " in string literal at offset ", p.offset));
      case Patch::Why::kBigInteger: {
        size_t start = p.offset;
        while (start > 0 && (IsDigit(text[start - 1]) || text[start - 1] == '-')) --start;
        return Error::New(StrCat("number ", ShortToken(text.substr(start, p.offset - start)),
                                 " out of 64-bit integer range at offset ", start));
      }
    }
  }
  switch (code) {
    case simdjson::MEMALLOC:
      return Error::New("out of memory while reading JSON");
    case simdjson::CAPACITY:
      return Error::New(StrCat("JSON document of ", text.size(), " bytes is too large"));
    case simdjson::DEPTH_ERROR:
      return Error::New(StrCat("exceeded maximum nesting depth of ", kJsonMaxDepth));
    default:
      return Error::New(StrCat("invalid JSON: ", simdjson::error_message(code)));
  }
}

}  // namespace

// ---- JsonValue ----------------------------------------------------------------

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kString: return "string";
    case JsonKind::kNumber: return "number";
    case JsonKind::kBool: return "boolean";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  return "unknown";
}

namespace {

void AppendValueJson(JsonWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::kNull: w.Null(); break;
    case JsonKind::kString: w.String(*v.AsString()); break;
    case JsonKind::kNumber: w.Number(*v.AsNumber()); break;
    case JsonKind::kBool: w.Bool(*v.AsBool()); break;
    case JsonKind::kArray:
      w.BeginArray();
      for (const JsonValue& e : *v.AsArray()) AppendValueJson(w, e);
      w.EndArray();
      break;
    case JsonKind::kObject:
      w.BeginObject();
      for (const auto& [key, e] : *v.AsObject()) {
        w.Key(key);
        AppendValueJson(w, e);
      }
      w.EndObject();
      break;
  }
}

}  // namespace

std::string JsonValue::ToJson() const {
  std::string out;
  JsonWriter w(out);
  AppendValueJson(w, *this);
  return out;
}

// ---- Parsing ----------------------------------------------------------------

Error DescribeJsonError(std::string_view text, simdjson::error_code code) {
  JsonScanner scanner(text);
  if (Error fault = scanner.Scan()) return fault;
  return DescribeByCode(scanner, text, code);
}

Result<simdjson::dom::element> ParseJsonDom(simdjson::dom::parser& parser, std::string_view text,
                                            bool padded) {
  simdjson::dom::element element;
  simdjson::error_code code = parser.parse(text.data(), text.size(), !padded).get(element);
  if (code == simdjson::SUCCESS) return element;
  if (code == simdjson::NUMBER_ERROR || code == simdjson::STRING_ERROR ||
      code == simdjson::UTF8_ERROR) {
    // Perhaps valid JSON that simdjson cannot store as written: repair a copy.
    JsonScanner scanner(text);
    if (Error fault = scanner.Scan()) return fault;
    if (!scanner.patches().empty()) {
      const std::string repaired = scanner.Repaired();
      simdjson::error_code again = parser.parse(repaired).get(element);
      if (again == simdjson::SUCCESS) return element;
    }
    return DescribeByCode(scanner, text, code);
  }
  return DescribeJsonError(text, code);
}

namespace {

// The value of `e`, with arrays and objects left empty (an array with room
// for its elements).
JsonValue ShellFromDom(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return JsonValue();
    case element_type::STRING:
      return JsonValue(std::string_view(e.get_string().value_unsafe()));
    case element_type::INT64:
      return JsonValue(static_cast<double>(e.get_int64().value_unsafe()));
    case element_type::UINT64:
      return JsonValue(static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return JsonValue(e.get_double().value_unsafe());
    case element_type::BOOL:
      return JsonValue(e.get_bool().value_unsafe());
    case element_type::ARRAY: {
      JsonArray out;
      out.reserve(e.get_array().value_unsafe().size());
      return JsonValue(std::move(out));
    }
    case element_type::OBJECT:
      return JsonValue(JsonObject());
  }
  return JsonValue();
}

}  // namespace

JsonValue JsonValueFromDom(simdjson::dom::element e) {
  // Depth first with a list of the open arrays and objects instead of
  // recursion, so that the deepest document takes no deep stack (queries
  // are read on threads with small stacks).
  struct Open {
    JsonValue* value;  // the array or object being filled
    simdjson::dom::array::iterator next_element, elements_end;
    simdjson::dom::object::iterator next_member, members_end;
  };
  // Kept by the thread, so that converting a document allocates nothing
  // for it; given back after an unusually deep one.
  constexpr size_t kKeptOpen = 64;
  thread_local std::vector<Open> open;
  open.clear();
  auto start = [](JsonValue* value, simdjson::dom::element from) {
    simdjson::dom::array array;
    simdjson::dom::object object;
    if (from.get_array().get(array) == simdjson::SUCCESS) {
      open.push_back({value, array.begin(), array.end(), {}, {}});
    } else if (from.get_object().get(object) == simdjson::SUCCESS) {
      open.push_back({value, {}, {}, object.begin(), object.end()});
    }
  };
  JsonValue root = ShellFromDom(e);
  start(&root, e);
  while (!open.empty()) {
    Open& top = open.back();
    // Only the last child of a container is ever open, so growing the
    // container moves no value that a pointer in `open` names.
    if (JsonArray* array = top.value->AsArray()) {
      if (top.next_element == top.elements_end) {
        open.pop_back();
        continue;
      }
      const simdjson::dom::element child = *top.next_element;
      ++top.next_element;
      array->push_back(ShellFromDom(child));
      start(&array->back(), child);
    } else {
      if (top.next_member == top.members_end) {
        open.pop_back();
        continue;
      }
      const simdjson::dom::key_value_pair member = *top.next_member;
      ++top.next_member;
      auto [it, inserted] =
          top.value->AsObject()->insert_or_assign(std::string(member.key), ShellFromDom(member.value));
      start(&it->second, member.value);
    }
  }
  if (open.capacity() > kKeptOpen) std::vector<Open>().swap(open);
  return root;
}

Result<JsonValue> ParseJson(std::string_view text) {
  // Each thread keeps a parser, sparing the allocation of its buffers for
  // every document; one grown past kKeptCapacity by a large document is
  // dropped afterwards, so a thread holds little memory between documents.
  constexpr size_t kKeptCapacity = 4096;
  thread_local simdjson::dom::parser parser;
  Result<simdjson::dom::element> element = ParseJsonDom(parser, text);
  Result<JsonValue> value =
      element.ok() ? Result<JsonValue>(JsonValueFromDom(*element)) : Result<JsonValue>(element.error());
  if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
  return value;
}

// ---- Record decoding ----------------------------------------------------------

std::string JsonMemberPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return StrCat(parent, ".", key);
}

std::string JsonIndexPath(std::string_view parent, size_t index) {
  return StrCat(parent, "[", index, "]");
}

namespace {

std::string DescribeFoundString(std::string_view s) {
  bool cut = false;
  std::string out = StrCat("string ", GoQuote(Shorten(s, 40, cut)));
  if (cut) out += "...";
  return out;
}

std::string DescribeFoundNumber(double v) {
  std::string out = "number ";
  if (!AppendJsonNumber(out, v)) out += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return out;
}

}  // namespace

std::string DescribeJsonFound(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE: return "null";
    case element_type::STRING: return DescribeFoundString(value.get_string().value_unsafe());
    case element_type::INT64: return StrCat("number ", value.get_int64().value_unsafe());
    case element_type::UINT64: return StrCat("number ", value.get_uint64().value_unsafe());
    case element_type::DOUBLE: return DescribeFoundNumber(value.get_double().value_unsafe());
    case element_type::BOOL: return value.get_bool().value_unsafe() ? "boolean true" : "boolean false";
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
  }
  return "unknown";
}

std::string DescribeJsonFound(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kString: return DescribeFoundString(*value.AsString());
    case JsonKind::kNumber: return DescribeFoundNumber(*value.AsNumber());
    case JsonKind::kBool: return *value.AsBool() ? "boolean true" : "boolean false";
    default: return std::string(JsonKindName(value.kind()));
  }
}

Error JsonTypeError(std::string_view path, std::string_view expected, std::string_view found) {
  const std::string place = path.empty() ? std::string("the document") : GoQuote(path);
  return Error::New(StrCat(place, " must be ", expected, ", found ", found));
}

Error ReadJsonString(simdjson::dom::element value, std::string_view path, std::string& out) {
  if (value.is_null()) return Error();
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) {
    return JsonTypeError(path, "a string", DescribeJsonFound(value));
  }
  out.assign(s);
  return Error();
}

Error ReadJsonInt64(simdjson::dom::element value, std::string_view path, int64_t& out) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return Error();
    case element_type::INT64:
      out = value.get_int64().value_unsafe();
      return Error();
    case element_type::DOUBLE: {
      // Written with a fraction part or an exponent, or wider than 64 bits.
      // -2^63 itself is refused too: as a binary64 it may be the rounded
      // form of a wider integer such as -9223372036854775809.
      const double d = value.get_double().value_unsafe();
      if (std::trunc(d) != d) {
        return JsonTypeError(path, "an int64", StrCat(DescribeJsonFound(value), " (has a fraction)"));
      }
      if (d > -9223372036854775808.0 && d < 9223372036854775808.0) {
        out = static_cast<int64_t>(d);
        return Error();
      }
      return JsonTypeError(path, "an int64", StrCat(DescribeJsonFound(value), " (out of range)"));
    }
    case element_type::UINT64:  // simdjson uses it only above the int64 range
      return JsonTypeError(path, "an int64", StrCat(DescribeJsonFound(value), " (out of range)"));
    default:
      return JsonTypeError(path, "an int64", DescribeJsonFound(value));
  }
}

JsonField JsonField::String(std::string_view key, std::string* out) { return JsonField(key, out); }

JsonField JsonField::Int64(std::string_view key, int64_t* out) { return JsonField(key, out); }

JsonField JsonField::Custom(std::string_view key, Reader read) {
  return JsonField(key, std::move(read));
}

Error JsonField::Read(simdjson::dom::element value, std::string_view path) const {
  if (value.is_null()) return Error();
  if (std::string* const* s = std::get_if<std::string*>(&target_)) return ReadJsonString(value, path, **s);
  if (int64_t* const* i = std::get_if<int64_t*>(&target_)) return ReadJsonInt64(value, path, **i);
  return std::get<Reader>(target_)(value, path);
}

Error JsonField::ReadMember(simdjson::dom::element value, std::string_view parent, std::string_view key) const {
  // A string or an integer that fits is read at once; its path is only
  // needed for messages.
  std::string_view text;
  if (std::string* const* s = std::get_if<std::string*>(&target_);
      s != nullptr && value.get_string().get(text) == simdjson::SUCCESS) {
    (*s)->assign(text);
    return Error();
  }
  if (int64_t* const* i = std::get_if<int64_t*>(&target_);
      i != nullptr && value.type() == simdjson::dom::element_type::INT64) {
    **i = value.get_int64().value_unsafe();
    return Error();
  }
  return Read(value, JsonMemberPath(parent, key));
}

Error DecodeJsonObject(simdjson::dom::element value, std::span<const JsonField> fields,
                       std::string_view path) {
  if (value.is_null()) return Error();
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    return JsonTypeError(path, "an object", DescribeJsonFound(value));
  }
  for (simdjson::dom::key_value_pair member : object) {
    for (const JsonField& field : fields) {
      if (!EqualsIgnoreCase(member.key, field.key())) continue;
      if (Error err = field.ReadMember(member.value, path, member.key)) return err;
      break;
    }
  }
  return Error();
}

}  // namespace quarnix
