#include "diagnostics/log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include "base/json_writer.h"
#include "base/strings.h"
#include "diagnostics/log_hooks.h"
#include "diagnostics/log_output.h"

namespace quarnix {

namespace {

constexpr std::string_view kExtraValueKey = "EXTRA_VALUE_AT_END";
// The "@warn" member's value, as JSON.
constexpr std::string_view kUnserializableWarningJson =
    "\"logging contained values that don't serialize to json\"";

std::once_flag g_output_once;
// Writes the root loggers' records to the duplicate of the original
// standard error (to nothing when fd 2 was not open); made once, never
// destroyed, so threads still logging while the process exits find it.
std::atomic<BatchedLineWriter*> g_output_writer{nullptr};

// Test hooks (see log_hooks.h). The capture pointer is read and written
// under the root sinks' locks; the clock is read without a lock.
std::atomic<log_internal::CaptureBuffer*> g_capture{nullptr};
std::mutex g_clock_mu;  // serialises changes of the clock below
std::atomic<bool> g_clock_fixed{false};
std::atomic<int64_t> g_clock_unix_nanos{0};
std::atomic<int> g_clock_offset_seconds{0};
std::atomic<uint64_t> g_zone_generation{0};  // see LocalZoneChanged()

// Writes `v` (>= 0) as `width` decimal digits, zero-padded, at `p`.
void PutDigits(char* p, int64_t v, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void AppendTwoDigits(std::string& out, int v) {
  char buf[2];
  PutDigits(buf, v, 2);
  out.append(buf, 2);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// An instant as whole seconds since 1970 and the nanoseconds after them.
struct UnixSecond {
  int64_t secs;
  int64_t nanos;  // 0..999999999
};

UnixSecond SplitUnixNanos(int64_t unix_nanos) {
  // Floor division keeps instants before 1970 on the right second.
  UnixSecond t{unix_nanos / 1'000'000'000, unix_nanos % 1'000'000'000};
  if (t.nanos < 0) {
    t.nanos += 1'000'000'000;
    --t.secs;
  }
  return t;
}

// Appends 2025-01-23T14:01:18.657123+01:00 for the instant `t` seen at
// `offset_seconds` east of UTC.
void AppendTimestamp(std::string& out, UnixSecond t, long offset_seconds) {
  const int64_t secs = t.secs;
  const int64_t nanos = t.nanos;
  // Nanoseconds since 1970 in an int64 keep the year within 1677..2262, so
  // it always has four digits.
  const std::chrono::sys_seconds local{std::chrono::seconds(secs + offset_seconds)};
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const int64_t second_of_day = (local - day).count();
  char buf[26];  // 2025-01-23T14:01:18.657123
  PutDigits(buf, static_cast<int>(date.year()), 4);
  buf[4] = '-';
  PutDigits(buf + 5, static_cast<unsigned>(date.month()), 2);
  buf[7] = '-';
  PutDigits(buf + 8, static_cast<unsigned>(date.day()), 2);
  buf[10] = 'T';
  PutDigits(buf + 11, second_of_day / 3600, 2);
  buf[13] = ':';
  PutDigits(buf + 14, second_of_day / 60 % 60, 2);
  buf[16] = ':';
  PutDigits(buf + 17, second_of_day % 60, 2);
  buf[19] = '.';
  PutDigits(buf + 20, nanos / 1000, 6);
  out.append(buf, sizeof buf);
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  long off = offset_seconds;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  const long minutes = off / 60;
  AppendTwoDigits(out, static_cast<int>(minutes / 60 % 100));
  out.push_back(':');
  AppendTwoDigits(out, static_cast<int>(minutes % 60));
}

long LocalOffsetSeconds(int64_t unix_seconds) {
  const time_t secs = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Appends the timestamp of a record made at `unix_nanos`, at `fixed_offset`
// east of UTC or, without it, in the local zone. A thread's records come
// many to a second, so the thread keeps the text of its last second (and
// the local offset then) and writes only the microseconds anew.
void AppendRecordTimestamp(std::string& out, int64_t unix_nanos, std::optional<long> fixed_offset) {
  struct LastSecond {
    int64_t secs = std::numeric_limits<int64_t>::min();
    std::optional<long> fixed_offset;
    uint64_t zone_generation = 0;
    char text[40];  // its timestamp, at most 32 bytes
    size_t size = 0;
  };
  thread_local LastSecond last;
  const UnixSecond t = SplitUnixNanos(unix_nanos);
  const uint64_t zone_generation = g_zone_generation.load(std::memory_order_relaxed);
  if (t.secs != last.secs || fixed_offset != last.fixed_offset || zone_generation != last.zone_generation) {
    std::string text;
    AppendTimestamp(text, UnixSecond{t.secs, 0}, fixed_offset ? *fixed_offset : LocalOffsetSeconds(t.secs));
    std::memcpy(last.text, text.data(), text.size());
    last.size = text.size();
    last.secs = t.secs;
    last.fixed_offset = fixed_offset;
    last.zone_generation = zone_generation;
  }
  constexpr size_t kMicrosAt = 20;  // after "2025-01-23T14:01:18."
  const size_t at = out.size();
  out.append(last.text, last.size);
  PutDigits(out.data() + at + kMicrosAt, t.nanos / 1000, 6);
}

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

// The members of a record up to its timestamp's end, without the closing
// brace: {"@level":"info","@message":"...","@timestamp":"..."
void AppendRecordHead(std::string& line, LogLevel level, std::string_view message, int64_t unix_nanos,
                      std::optional<long> offset) {
  line += RecordOpening(level);
  AppendJsonString(line, message);
  line += ",\"@timestamp\":\"";
  AppendRecordTimestamp(line, unix_nanos, offset);
  line.push_back('"');
}

// An in-order record (see AlreadyInKeyOrder) in the form that a logging
// thread hands over for rendering elsewhere: its texts copied as they are,
// since escaping them is the costly part, and its other values already in
// their JSON form. Native byte order; it never leaves the process.
//
//   int32 level, int32 whether the offset is fixed, int64 that offset,
//   int64 the time in Unix nanoseconds, text message, uint64 pair count,
//   then per pair: text key, uint8 whether the value is a text, text value
//   (or the value's JSON)
//
// where a text is its uint64 length, then its bytes. False, with `out` in
// no useful state, when a value has no JSON form.
template <typename T>
void PutPlain(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void PutText(std::string& out, std::string_view text) {
  PutPlain(out, static_cast<uint64_t>(text.size()));
  out.append(text);
}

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

// Appends the line of a record that EncodeRecord wrote.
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

}  // namespace

struct Logger::Sink {
  Sink(int fd_in, LogLevel level, bool root) : fd(fd_in), min_level(static_cast<int>(level)), is_root(root) {}

  // Writes one finished line; `now` for warnings and errors. Holds the lock
  // so that lines of this logger tree never interleave, also where a write
  // is larger than the stream's atomic write size.
  void Write(std::string_view line, bool now) {
    std::lock_guard<std::mutex> lock(mu);
    if (is_root) {
      if (auto* capture = g_capture.load(std::memory_order_acquire)) {
        capture->Append(line);
        return;
      }
    }
    if (fd < 0) {
      // The process's standard error, shared by both roots: in batches.
      if (BatchedLineWriter* writer = g_output_writer.load(std::memory_order_acquire)) writer->Write(line, now);
      return;
    }
    // One write call; a failure (closed reader, full disk) loses the record.
    while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
  }

  // Hands an in-order record of a root logger (see EncodeRecord()) to the
  // process's standard error, rendered when its batch is written; under a
  // LogCapture it is rendered at once.
  void WriteRecord(std::string_view record) {
    std::lock_guard<std::mutex> lock(mu);
    if (auto* capture = g_capture.load(std::memory_order_acquire)) {
      thread_local std::string line;
      line.clear();
      RenderRecord(record, line);
      capture->Append(line);
      return;
    }
    if (BatchedLineWriter* writer = g_output_writer.load(std::memory_order_acquire)) {
      writer->WriteRecord(record, &RenderRecord);
    }
  }

  std::mutex mu;
  const int fd;  // -1: the process's original standard error
  std::atomic<int> min_level;
  const bool is_root;  // the default or serving root: honours LogCapture
};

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
    case Kind::kUint: AppendUint(out, uint_); return true;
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

  int64_t now_nanos;
  std::optional<long> offset;  // none: the local zone's
  if (g_clock_fixed.load(std::memory_order_acquire)) {
    now_nanos = g_clock_unix_nanos.load(std::memory_order_relaxed);
    offset = g_clock_offset_seconds.load(std::memory_order_relaxed);
  } else {
    now_nanos = UnixNanos(Now());
  }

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

  auto piece = [&](size_t k) {
    return std::string_view(r).substr(s.offsets[k], s.offsets[k + 1] - s.offsets[k]);
  };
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

void InitLogOutput() {
  std::call_once(g_output_once, [] {
    g_output_writer.store(new BatchedLineWriter(::fcntl(2, F_DUPFD_CLOEXEC, 3)), std::memory_order_release);
    // Returning from main and std::exit write what is still batched.
    std::atexit(FlushLogOutput);
    // A reader that has gone away must cost us the record, not the process.
    struct sigaction current;
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

void FlushLogOutput() {
  if (BatchedLineWriter* writer = g_output_writer.load(std::memory_order_acquire)) writer->Flush();
}

namespace {

// The roots and the empty field set are never destroyed, so threads still
// logging while the process exits find them intact.
std::shared_ptr<Logger::Sink> NewRootSink(LogLevel level) {
  InitLogOutput();
  return std::make_shared<Logger::Sink>(-1, level, true);
}

const std::shared_ptr<Logger::Sink>& DefaultSink() {
  static const auto* sink = new std::shared_ptr<Logger::Sink>(NewRootSink(LogLevel::kDebug));
  return *sink;
}

const std::shared_ptr<Logger::Sink>& ServingSink() {
  static const auto* sink = new std::shared_ptr<Logger::Sink>(NewRootSink(LogLevel::kTrace));
  return *sink;
}

const std::shared_ptr<const LogFields>& NoFields() {
  static const auto* fields = new std::shared_ptr<const LogFields>(std::make_shared<const LogFields>());
  return *fields;
}

}  // namespace

const Logger& DefaultLogger() {
  static const Logger* logger = new Logger(DefaultSink(), NoFields());
  return *logger;
}

const Logger& ServingLogger() {
  static const Logger* logger = new Logger(ServingSink(), NoFields());
  return *logger;
}

std::string FormatLogTimestamp(TimePoint t) {
  std::string out;
  const UnixSecond s = SplitUnixNanos(UnixNanos(t));
  AppendTimestamp(out, s, LocalOffsetSeconds(s.secs));
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t v = d.count();
  if (v == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  // Appends "<whole>[.<fraction>]" where fraction has `digits` digits with
  // trailing zeros dropped.
  auto append_fixed = [&out](uint64_t whole, uint64_t fraction, int digits) {
    AppendUint(out, whole);
    if (fraction == 0) return;
    char buf[16];
    for (int k = digits - 1; k >= 0; --k) {
      buf[k] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    int len = digits;
    while (len > 0 && buf[len - 1] == '0') --len;
    out.push_back('.');
    out.append(buf, static_cast<size_t>(len));
  };
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u < 1000) {
      append_fixed(u, 0, 0);
      out += "ns";
    } else if (u < 1'000'000) {
      append_fixed(u / 1000, u % 1000, 3);
      out += "\xC2\xB5s";  // U+00B5 MICRO SIGN
    } else {
      append_fixed(u / 1'000'000, u % 1'000'000, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t secs = u / kSecond;
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60 % 60;
  if (hours > 0) {
    AppendUint(out, hours);
    out.push_back('h');
  }
  if (secs >= 60) {
    AppendUint(out, minutes);
    out.push_back('m');
  }
  append_fixed(secs % 60, u % kSecond, 9);
  out.push_back('s');
  return out;
}

namespace log_internal {

void SetCapture(CaptureBuffer* capture) {
  // Taking both roots' locks makes sure no writer still uses the old buffer.
  std::scoped_lock lock(DefaultSink()->mu, ServingSink()->mu);
  g_capture.store(capture, std::memory_order_release);
}

CaptureBuffer* CurrentCapture() { return g_capture.load(std::memory_order_acquire); }

void SetLogClock(const LogClock& clock) {
  std::lock_guard<std::mutex> lock(g_clock_mu);
  g_clock_fixed.store(false, std::memory_order_release);
  g_clock_unix_nanos.store(UnixNanos(clock.time), std::memory_order_relaxed);
  g_clock_offset_seconds.store(clock.utc_offset_seconds, std::memory_order_relaxed);
  g_clock_fixed.store(clock.fixed, std::memory_order_release);
}

void LocalZoneChanged() { g_zone_generation.fetch_add(1, std::memory_order_relaxed); }

LogClock CurrentLogClock() {
  std::lock_guard<std::mutex> lock(g_clock_mu);
  return LogClock{g_clock_fixed.load(std::memory_order_acquire),
                  TimeFromUnixNanos(g_clock_unix_nanos.load(std::memory_order_relaxed)),
                  g_clock_offset_seconds.load(std::memory_order_relaxed)};
}

}  // namespace log_internal

}  // namespace quarnix
