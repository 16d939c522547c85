/*
 * Redirects log output into a buffer for the life of a LogCapture and takes the captured lines
 * apart as JSON. A JsonScanner validates a text by recursive descent and notes the span of each
 * top-level member; LogRecord keeps the line with these spans and decodes a member only on
 * request. LogCapture's queries fetch the buffer's text and split or parse it afresh on each call.
 * Captures nest by saving the previous buffer and clock, so they must end in reverse order.
 */
#include "diagnostics/testing/log_capture.h"

#include <charconv>
#include <cstdlib>

#include "base/strings.h"
#include "base/utf8.h"

namespace quarnix {

namespace {

// A strict JSON reader over one text that records where values start and
// end; just enough to check and take apart our own log lines.
class JsonScanner {
 public:
  // Keeps only a view, so the text must outlive the scanner.
  explicit JsonScanner(std::string_view text) : s_(text) {}

  size_t pos() const { return i_; }
  bool AtEnd() const { return i_ == s_.size(); }
  const std::string& error() const { return error_; }

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool Consume(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // Keeps the first error, so callers further up can fail again without replacing it. Returns
  // false so that a method can end with it directly.
  bool Fail(std::string_view what) {
    if (error_.empty()) error_ = StrCat(what, " at offset ", i_);
    return false;
  }

  // A string literal; its decoded text goes to `decoded` when given.
  bool String(std::string* decoded) {
    if (!Consume('"')) return Fail("expected a string");
    while (i_ < s_.size()) {
      // Unsigned, because bytes from 0x80 up could be negative as plain char and would then look
      // like control characters below.
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Fail("control character in string");
      if (c == '\\') {
        if (!Escape(decoded)) return false;
        continue;
      }
      const size_t n = ValidUtf8SequenceLength(s_.substr(i_));
      if (n == 0) return Fail("invalid UTF-8 in string");
      if (decoded != nullptr) decoded->append(s_.substr(i_, n));
      i_ += n;
    }
    return Fail("unterminated string");
  }

  bool Value(int depth) {
    // Bounds the recursion through Object and Array, and with it the stack used.
    if (depth > 64) return Fail("nesting too deep");
    SkipSpace();
    if (i_ >= s_.size()) return Fail("expected a value");
    switch (s_[i_]) {
      case '{': return Object(depth, nullptr);
      case '[': return Array(depth);
      case '"': return String(nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      // Whatever starts no other kind of value ends up here, and Number reports it if it is no
      // number either.
      default: return Number();
    }
  }

  // An object; when `members` is given, its members' keys and value spans.
  bool Object(int depth, std::vector<std::pair<std::string, std::pair<size_t, size_t>>>* members) {
    if (!Consume('{')) return Fail("expected an object");
    SkipSpace();
    if (Consume('}')) return true;
    while (true) {
      SkipSpace();
      std::string key;
      if (!String(&key)) return false;
      SkipSpace();
      if (!Consume(':')) return Fail("expected ':'");
      SkipSpace();
      // Taken after the blanks so that the span holds the value alone: in {"a": 12} it is offset
      // 6, length 2.
      const size_t start = i_;
      if (!Value(depth + 1)) return false;
      if (members != nullptr) {
        // Keys are compared after decoding, so an escaped and a plain spelling of the same key
        // count as duplicates.
        for (const auto& m : *members) {
          if (m.first == key) return Fail(StrCat("duplicate key ", GoQuote(key)));
        }
        members->push_back({std::move(key), {start, i_ - start}});
      }
      SkipSpace();
      if (Consume('}')) return true;
      // After a comma the loop demands another key, so a trailing comma is an error.
      if (!Consume(',')) return Fail("expected ',' or '}'");
    }
  }

 private:
  bool Array(int depth) {
    // Value has already seen the bracket; this only steps over it.
    Consume('[');
    SkipSpace();
    if (Consume(']')) return true;
    while (true) {
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Consume(']')) return true;
      if (!Consume(',')) return Fail("expected ',' or ']'");
    }
  }

  bool Literal(std::string_view word) {
    // substr shortens at the end of the text, so a cut-off "tru" simply compares unequal.
    if (s_.substr(i_, word.size()) != word) return Fail("invalid literal");
    i_ += word.size();
    return true;
  }

  bool Digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool Number() {
    Consume('-');
    // A leading zero ends the integer part: "07" stops before the 7, which the caller then refuses
    // as stray text.
    if (Consume('0')) {
      // no further integer digits after a leading zero
    } else if (!Digits()) {
      return Fail("invalid number");
    }
    // Digits runs only when a point was consumed, so "1" passes and "1." fails.
    if (Consume('.') && !Digits()) return Fail("invalid fraction");
    if (Consume('e') || Consume('E')) {
      if (!Consume('+')) Consume('-');
      if (!Digits()) return Fail("invalid exponent");
    }
    return true;
  }

  bool Hex4(uint32_t& out) {
    if (i_ + 4 > s_.size()) return Fail("short \\u escape");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      // Each digit moves the earlier ones up four bits, so "00e9" ends as 0xE9.
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("invalid \\u escape");
      }
    }
    return true;
  }

  bool Escape(std::string* decoded) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return Fail("unterminated escape");
    const char c = s_[i_++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t low;
          // The order matters: `low` has a value to compare only once Hex4 has succeeded.
          if (!Consume('\\') || !Consume('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
            return Fail("unpaired surrogate");
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return Fail("unpaired surrogate");
        }
        if (decoded != nullptr) AppendUtf8(*decoded, cp);
        return true;
      }
      default: return Fail("invalid escape");
    }
    if (decoded != nullptr) decoded->push_back(plain);
    return true;
  }

  static void AppendUtf8(std::string& out, uint32_t cp) {
    // Four bytes hold the longest UTF-8 sequence.
    char bytes[4];
    out.append(bytes, WriteUtf8(bytes, cp));
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
};

}  // namespace

std::optional<std::string> DecodeJsonString(std::string_view literal) {
  JsonScanner scanner(literal);
  std::string decoded;
  // The AtEnd check refuses text after the closing quote.
  if (!scanner.String(&decoded) || !scanner.AtEnd()) return std::nullopt;
  return decoded;
}

Result<LogRecord> LogRecord::Parse(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  LogRecord record;
  // The scanner reads the record's own copy, and spans are kept as offsets rather than views, so
  // they still fit after the record is copied or moved.
  record.line_ = std::string(line);
  JsonScanner scanner(record.line_);
  // Object skips no blanks in front and the AtEnd check allows none behind, so the line must be
  // exactly the object.
  if (!scanner.Object(0, &record.members_)) {
    return Error::New(StrCat("log line is not a JSON object: ", scanner.error()));
  }
  if (!scanner.AtEnd()) {
    return Error::New(StrCat("log line has text after its JSON object at offset ", scanner.pos()));
  }
  return record;
}

std::vector<std::string> LogRecord::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const auto& m : members_) keys.push_back(m.first);
  return keys;
}

// The view points into this record's line_ and must not outlive it.
std::optional<std::string_view> LogRecord::Raw(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return std::string_view(line_).substr(m.second.first, m.second.second);
  }
  return std::nullopt;
}

std::optional<std::string> LogRecord::String(std::string_view key) const {
  auto raw = Raw(key);
  if (!raw.has_value()) return std::nullopt;
  return DecodeJsonString(*raw);
}

std::optional<int64_t> LogRecord::Int(std::string_view key) const {
  auto raw = Raw(key);
  if (!raw.has_value()) return std::nullopt;
  int64_t v;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  // from_chars stops at the first character that does not fit, so 1.5 would give 1; requiring the
  // whole span refuses it. Values out of range set `ec`.
  if (ec != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
  return v;
}

std::optional<double> LogRecord::Number(std::string_view key) const {
  auto raw = Raw(key);
  if (!raw.has_value() || raw->empty()) return std::nullopt;
  // Parse has already checked the grammar, so the first character is enough to tell a number from
  // other values.
  const char c = raw->front();
  if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  return std::strtod(std::string(*raw).c_str(), nullptr);
}

LogCapture::LogCapture() : previous_(log_internal::CurrentCapture()), previous_clock_(log_internal::CurrentLogClock()) {
  // Set here too, so that a capture nested in one with a fixed time goes back to the real clock.
  log_internal::SetLogClock({});
  log_internal::SetCapture(&buffer_);
}

LogCapture::LogCapture(TimePoint fixed_time, int utc_offset_seconds)
    : previous_(log_internal::CurrentCapture()), previous_clock_(log_internal::CurrentLogClock()) {
  log_internal::SetLogClock({true, fixed_time, utc_offset_seconds});
  log_internal::SetCapture(&buffer_);
}

LogCapture::~LogCapture() {
  log_internal::SetCapture(previous_);
  log_internal::SetLogClock(previous_clock_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  // Works on one copy, so records logged meanwhile cannot change the text being split.
  const std::string text = Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Keeps a last line that has no line feed.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<LogRecord> LogCapture::Records() const {
  std::vector<LogRecord> records;
  for (const std::string& line : Lines()) {
    auto record = LogRecord::Parse(line);
    if (record.ok()) records.push_back(std::move(record).value());
  }
  return records;
}

std::vector<LogRecord> LogCapture::FindAll(std::string_view message) const {
  std::vector<LogRecord> found;
  for (LogRecord& record : Records()) {
    // The temporary list lives until the loop ends, so matches can be moved out of it.
    if (record.message() == message) found.push_back(std::move(record));
  }
  return found;
}

std::optional<LogRecord> LogCapture::Find(std::string_view message) const {
  for (LogRecord& record : Records()) {
    if (record.message() == message) return std::move(record);
  }
  return std::nullopt;
}

}  // namespace quarnix
