#include "diagnostics/log.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/json_writer.h"
#include "base/strings.h"
#include "diagnostics/log_record.h"
#include "diagnostics/log_sink.h"
#include "diagnostics/log_time.h"

namespace quarnix {

namespace {

constexpr std::string_view kExtraValueKey = "EXTRA_VALUE_AT_END";
// The "@warn" member's value, as JSON.
constexpr std::string_view kUnserializableWarningJson = "\"logging contained values that don't serialize to json\"";

// True when a record's members come out in key order as they stand: no
// fixed pairs, and the call's keys are texts that sort after the "@"
// members, each after the one before.
bool AlreadyInKeyOrder(const LogFields& fixed, std::span<const LogValue> pairs) {
  if (!fixed.entries().empty() || !fixed.serializable() || pairs.size() % 2 != 0) return false;
  std::string_view previous;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    if (pairs[i].kind() != LogValue::Kind::kText) return false;
    const std::string_view key = pairs[i].text();
    if (key.empty() || static_cast<unsigned char>(key[0]) <= '@' || (i > 0 && key <= previous)) return false;
    previous = key;
  }
  return true;
}

// The key text of a pair element: texts as they are, anything else in its
// plain text form.
void AppendKey(std::string& out, const LogValue& key) { key.AppendText(out); }

// Scratch space reused by every record a thread writes.
struct RecordScratch {
  struct Member {
    std::string_view key;
    std::string_view json;
  };
  std::string rendered;  // keys and values of the call's pairs
  std::vector<size_t> offsets;
  std::vector<Member> members;
  std::string line;
  std::string record;  // an in-order record's encoding, see EncodeRecord()
};

RecordScratch& Scratch() {
  thread_local RecordScratch scratch;
  return scratch;
}

// The fixed pairs of the roots: none. Never destroyed, like the roots.
const std::shared_ptr<const LogFields>& NoFields() {
  static const auto* fields = new std::shared_ptr<const LogFields>(std::make_shared<const LogFields>());
  return *fields;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "trace";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
  }
  return "unknown";
}

bool LogValue::AppendJson(std::string& out) const {
  switch (kind_) {
    case Kind::kNull: out += "null"; return true;
    case Kind::kText: AppendJsonString(out, text_); return true;
    case Kind::kInt: AppendJsonInt(out, int_); return true;
    case Kind::kUint: StrAppend(out, uint_); return true;
    case Kind::kDouble: return AppendJsonNumber(out, double_);
    case Kind::kBool: out += bool_ ? "true" : "false"; return true;
    case Kind::kTextList: {
      out.push_back('[');
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendJsonString(out, (*list_)[i]);
      }
      out.push_back(']');
      return true;
    }
    case Kind::kError: AppendJsonString(out, error_->message()); return true;
    case Kind::kJson:
      if (json_->json.empty()) {
        out += "null";
      } else {
        out += json_->json;
      }
      return true;
    case Kind::kUnserializable: return false;
  }
  return false;
}

void LogValue::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::kText: out += text_; return;
    case Kind::kNull: out += "<nil>"; return;
    case Kind::kError: out += error_->message(); return;
    case Kind::kUnserializable: out += "<unserializable>"; return;
    case Kind::kDouble:
      if (std::isnan(double_)) {
        out += "NaN";
        return;
      }
      if (std::isinf(double_)) {
        out += double_ > 0 ? "+Inf" : "-Inf";
        return;
      }
      break;
    default: break;
  }
  AppendJson(out);
}

void LogFields::Put(std::string_view key, std::string json) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it != entries_.end() && it->key == key) {
    it->json = std::move(json);
  } else {
    entries_.insert(it, Entry{std::string(key), std::move(json)});
  }
}

void LogFields::Add(std::string_view key, const LogValue& value) {
  std::string json;
  if (!value.AppendJson(json)) serializable_ = false;
  Put(key, std::move(json));
}

void LogFields::AddAll(std::span<const LogValue> elements) {
  std::string key;
  size_t i = 0;
  for (; i + 1 < elements.size(); i += 2) {
    key.clear();
    AppendKey(key, elements[i]);
    Add(key, elements[i + 1]);
  }
  if (i < elements.size()) Add(kExtraValueKey, elements[i]);
}

void LogFields::Merge(const LogFields& other) {
  for (const Entry& e : other.entries_) Put(e.key, e.json);
  if (!other.serializable_) serializable_ = false;
}

Logger::Logger() : Logger(DefaultLogger()) {}

bool Logger::Enabled(LogLevel level) const {
  return static_cast<int>(level) >= sink_->min_level.load(std::memory_order_relaxed);
}

void Logger::Log(LogLevel level, std::string_view message, std::span<const LogValue> pairs) const {
  if (!Enabled(level)) return;

  const LogTime now = LogClockNow();
  const int64_t now_nanos = now.unix_nanos;
  const std::optional<long> offset = now.utc_offset_seconds;  // none: the local zone's

  RecordScratch& s = Scratch();
  if (AlreadyInKeyOrder(*fixed_, pairs)) {
    // The usual record. On the process's standard error, below warning
    // (which is written at once anyway), it is rendered where its batch is
    // written; else straight into the line here.
    if (sink_->fd < 0 && level < LogLevel::kWarn && EncodeRecord(s.record, level, message, now_nanos, offset, pairs)) {
      sink_->WriteRecord(s.record);
      return;
    }
    std::string& line = s.line;
    line.clear();
    AppendRecordHead(line, level, message, now_nanos, offset);
    bool serializable = true;
    for (size_t i = 0; serializable && i < pairs.size(); i += 2) {
      line.push_back(',');
      AppendJsonString(line, pairs[i].text());
      line.push_back(':');
      serializable = pairs[i + 1].AppendJson(line);
    }
    if (serializable) {
      line += "}\n";
      sink_->Write(line, level >= LogLevel::kWarn);
      return;
    }
    // A value without a JSON form: the general path makes it a "@warn" record.
  }
  s.rendered.clear();
  s.offsets.clear();
  s.members.clear();
  s.line.clear();

  // The "@" members and the call's pairs are rendered one after another into
  // `r`; offsets[k]..offsets[k+1] delimits piece k.
  std::string& r = s.rendered;
  auto mark = [&] { s.offsets.push_back(r.size()); };
  mark();
  AppendJsonString(r, LogLevelName(level));
  mark();
  AppendJsonString(r, message);
  mark();
  r.push_back('"');
  AppendRecordTimestamp(r, now_nanos, offset);
  r.push_back('"');
  mark();
  const size_t fixed_members_end = s.offsets.size();

  // The call's pairs: key, then value, each delimited by offsets.
  bool serializable = fixed_->serializable();
  size_t i = 0;
  auto add_pair = [&](const LogValue* key, const LogValue& value) {
    if (key != nullptr) {
      AppendKey(r, *key);
    } else {
      r += kExtraValueKey;
    }
    mark();
    if (!value.AppendJson(r)) serializable = false;
    mark();
  };
  for (; i + 1 < pairs.size(); i += 2) add_pair(&pairs[i], pairs[i + 1]);
  if (i < pairs.size()) add_pair(nullptr, pairs[i]);

  auto piece = [&](size_t k) { return std::string_view(r).substr(s.offsets[k], s.offsets[k + 1] - s.offsets[k]); };
  s.members.push_back({"@level", piece(0)});
  s.members.push_back({"@message", piece(1)});
  s.members.push_back({"@timestamp", piece(2)});

  if (serializable) {
    for (const LogFields::Entry& e : fixed_->entries()) s.members.push_back({e.key, e.json});
    for (size_t k = fixed_members_end - 1; k + 2 < s.offsets.size(); k += 2) {
      s.members.push_back({piece(k), piece(k + 1)});
    }
    // Stable, so equal keys stay in the order given and the last one wins.
    // An insertion sort: the lists are short and mostly in order already
    // (the "@" members, then the sorted fixed pairs), and it needs no buffer.
    for (size_t k = 1; k < s.members.size(); ++k) {
      const RecordScratch::Member m = s.members[k];
      size_t j = k;
      for (; j > 0 && m.key < s.members[j - 1].key; --j) s.members[j] = s.members[j - 1];
      s.members[j] = m;
    }
  } else {
    s.members.push_back({"@warn", kUnserializableWarningJson});
  }

  std::string& line = s.line;
  line.push_back('{');
  bool first = true;
  for (size_t k = 0; k < s.members.size(); ++k) {
    if (k + 1 < s.members.size() && s.members[k + 1].key == s.members[k].key) continue;
    if (!first) line.push_back(',');
    first = false;
    AppendJsonString(line, s.members[k].key);
    line.push_back(':');
    line += s.members[k].json;
  }
  line += "}\n";
  sink_->Write(line, level >= LogLevel::kWarn);
}

Logger Logger::Derive(std::span<const LogValue> pairs) const {
  auto fields = std::make_shared<LogFields>(*fixed_);
  fields->AddAll(pairs);
  return Logger(sink_, std::move(fields));
}

Logger Logger::Derive(const LogFields& fields) const {
  auto merged = std::make_shared<LogFields>(*fixed_);
  merged->Merge(fields);
  return Logger(sink_, std::move(merged));
}

Logger Logger::ForFd(int fd, LogLevel min_level) {
  return Logger(std::make_shared<Sink>(fd, min_level, false), std::make_shared<const LogFields>());
}

const Logger& DefaultLogger() {
  static const Logger* logger = new Logger(DefaultSink(), NoFields());
  return *logger;
}

const Logger& ServingLogger() {
  static const Logger* logger = new Logger(ServingSink(), NoFields());
  return *logger;
}

}  // namespace quarnix
