#include "diagnostics/log_record.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/json_writer.h"
#include "base/strings.h"
#include "diagnostics/log_time.h"

namespace quarnix {

namespace {

// The start of a line up to the message text, {"@level":"info","@message":
// for example; the level names need no escaping.
std::string_view RecordOpening(LogLevel level) {
  // Never destroyed, like the loggers, for threads that log while the
  // process exits. The last entry is for a level out of range.
  static const auto* const kOpenings = [] {
    auto* openings = new std::array<std::string, 6>();
    for (size_t l = 0; l < openings->size(); ++l) {
      (*openings)[l] = StrCat(R"({"@level":")", LogLevelName(static_cast<LogLevel>(l)), R"(","@message":)");
    }
    return openings;
  }();
  const auto l = static_cast<size_t>(level);
  return (*kOpenings)[std::min(l, kOpenings->size() - 1)];
}

}  // namespace

void AppendRecordHead(std::string& line, LogLevel level, std::string_view message, int64_t unix_nanos,
                      std::optional<long> offset) {
  line += RecordOpening(level);
  AppendJsonString(line, message);
  line += ",\"@timestamp\":\"";
  AppendRecordTimestamp(line, unix_nanos, offset);
  line.push_back('"');
}

namespace {

// The compact form:
//
//   int32 level, int32 whether the offset is fixed, int64 that offset,
//   int64 the time in Unix nanoseconds, text message, uint64 pair count,
//   then per pair: text key, uint8 whether the value is a text, text value
//   (or the value's JSON)
//
// where a text is its uint64 length, then its bytes.
template <typename T>
void PutPlain(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void PutText(std::string& out, std::string_view text) {
  PutPlain(out, static_cast<uint64_t>(text.size()));
  out.append(text);
}

}  // namespace

bool EncodeRecord(std::string& out, LogLevel level, std::string_view message, int64_t unix_nanos,
                  std::optional<long> offset, std::span<const LogValue> pairs) {
  out.clear();
  PutPlain(out, static_cast<int32_t>(level));
  PutPlain(out, static_cast<int32_t>(offset.has_value()));
  PutPlain(out, static_cast<int64_t>(offset.value_or(0)));
  PutPlain(out, unix_nanos);
  PutText(out, message);
  PutPlain(out, static_cast<uint64_t>(pairs.size() / 2));
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    PutText(out, pairs[i].text());
    const LogValue& value = pairs[i + 1];
    const bool is_text = value.kind() == LogValue::Kind::kText;
    PutPlain(out, static_cast<uint8_t>(is_text));
    if (is_text) {
      PutText(out, value.text());
      continue;
    }
    const size_t length_at = out.size();
    PutPlain(out, uint64_t{0});
    if (!value.AppendJson(out)) return false;
    const uint64_t length = out.size() - length_at - sizeof(uint64_t);
    std::memcpy(out.data() + length_at, &length, sizeof length);
  }
  return true;
}

namespace {

// Reads what EncodeRecord wrote, front to back.
class RecordReader {
 public:
  explicit RecordReader(std::string_view in) : in_(in) {}

  template <typename T>
  T Plain() {
    T v;
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return v;
  }
  std::string_view Text() {
    const auto n = static_cast<size_t>(Plain<uint64_t>());
    const std::string_view text = in_.substr(0, n);
    in_.remove_prefix(n);
    return text;
  }

 private:
  std::string_view in_;
};

}  // namespace

void RenderRecord(std::string_view record, std::string& out) {
  RecordReader in(record);
  const auto level = static_cast<LogLevel>(in.Plain<int32_t>());
  const bool fixed = in.Plain<int32_t>() != 0;
  const int64_t offset = in.Plain<int64_t>();
  const auto unix_nanos = in.Plain<int64_t>();
  const std::string_view message = in.Text();
  AppendRecordHead(out, level, message, unix_nanos, fixed ? std::optional<long>(offset) : std::nullopt);
  for (auto n = in.Plain<uint64_t>(); n > 0; --n) {
    out.push_back(',');
    AppendJsonString(out, in.Text());
    out.push_back(':');
    const bool is_text = in.Plain<uint8_t>() != 0;
    if (is_text) {
      AppendJsonString(out, in.Text());
    } else {
      out += in.Text();
    }
  }
  out += "}\n";
}

}  // namespace quarnix
