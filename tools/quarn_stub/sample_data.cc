/*
 * Builds the stub's two tables in memory: web events read from a tab-separated file, and log
 * events drawn from a repeatable random sequence. Both start from ages that are subtracted from a
 * given current time, and both come out oldest first. Cells are addressed by column number, so the
 * enums, the column lists and the order of cells in the file have to agree. WriteCell puts a cell
 * into JSON, while NumberOf and TextOf give its value as a number or as text.
 */
#include "tools/quarn_stub/sample_data.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "base/file.h"
#include "base/strings.h"

namespace quarnix::stub {

namespace {

// Serves both as the position of a cell in a file line and as the index into WebActivityColumns.
// kColumnCount has to stay last, because it gives the number of cells a line must have.
enum ColumnIndex : size_t {
  kEventdate,
  kHost,
  kClientIp,
  kMethod,
  kPath,
  kStatus,
  kBytes,
  kLatency,
  kCached,
  kUserAgent,
  kColumnCount
};

// The file's header; its first column is the age, which becomes eventdate.
constexpr std::string_view kHeader = "ageMs\thost\tclientIp\tmethod\tpath\tstatus\tbytes\tlatency\tcached\tuserAgent";

// Keeps empty cells, so a line with n tabs gives n + 1 parts: "a<tab><tab>b" gives "a", "" and
// "b". The parts are views into the line and hold no text of their own.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return parts;
    start = tab + 1;
  }
}

// The whole cell has to be used up, so "1.5x" fails. from_chars ignores the locale and accepts no
// leading space.
bool ParseDouble(std::string_view s, double& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Returns an empty Error on success, which the caller tests as false. On failure the event may be
// partly filled and should be dropped.
Error ParseEvent(std::string_view line, int64_t now_ms, WebEvent& event) {
  std::vector<std::string_view> cells = SplitTabs(line);
  // Makes each index into cells below valid.
  if (cells.size() != kColumnCount) {
    return Error::New(StrCat("expected ", static_cast<int>(kColumnCount), " tab-separated cells, found ",
                             static_cast<int>(cells.size())));
  }
  long long age = 0, status = 0, bytes = 0;
  if (!ParseInt64(cells[kEventdate], age) || age < 0) return Error::New("ageMs is not a non-negative integer");
  if (!ParseInt64(cells[kStatus], status)) return Error::New("status is not an integer");
  if (!ParseInt64(cells[kBytes], bytes)) return Error::New("bytes is not an integer");
  if (!ParseDouble(cells[kLatency], event.latency)) return Error::New("latency is not a number");
  if (cells[kCached] != "true" && cells[kCached] != "false") return Error::New("cached is not true or false");
  // The file holds ages rather than dates: an age of 3,600,000 becomes one hour before now_ms.
  event.eventdate = now_ms - age;
  event.host = cells[kHost];
  event.client_ip = cells[kClientIp];
  event.method = cells[kMethod];
  event.path = cells[kPath];
  event.status = status;
  event.bytes = bytes;
  event.cached = cells[kCached] == "true";
  event.userAgent = cells[kUserAgent];
  return Error();
}

}  // namespace

const std::vector<Column>& WebActivityColumns() {
  using enum ColumnKind;
  // Created on first use and deliberately never freed, so the list stays valid for code that runs
  // while the program exits. The order must follow ColumnIndex.
  static const std::vector<Column>* columns = new std::vector<Column>{
      {"eventdate", "timestamp", kTime}, {"host", "str", kText},          {"clientIp", "ip4", kText},
      {"method", "str", kText},          {"path", "str", kText},          {"status", "int4", kInteger},
      {"bytes", "int8", kInteger},       {"latency", "float8", kDecimal}, {"cached", "bool", kBool},
      {"userAgent", "str", kText},
  };
  return *columns;
}

// There is no range check: the column must be smaller than the size of the list.
ColumnKind KindOfColumn(size_t column) { return WebActivityColumns()[column].kind; }

void WriteCell(JsonWriter& out, const WebEvent& event, size_t column) {
  switch (KindOfColumn(column)) {
    case ColumnKind::kText: out.String(TextOf(event, column)); break;
    case ColumnKind::kBool: out.Bool(event.cached); break;
    case ColumnKind::kDecimal: out.Number(event.latency); break;
    case ColumnKind::kTime:
    // Whole numbers pass through a double here, which is exact up to 2^53. Epoch milliseconds are
    // far below that.
    case ColumnKind::kInteger: out.Int(static_cast<int64_t>(NumberOf(event, column))); break;
  }
}

// Text columns give 0, and cached gives 1 or 0.
double NumberOf(const WebEvent& event, size_t column) {
  switch (column) {
    case kEventdate: return static_cast<double>(event.eventdate);
    case kStatus: return static_cast<double>(event.status);
    case kBytes: return static_cast<double>(event.bytes);
    case kLatency: return event.latency;
    case kCached: return event.cached ? 1 : 0;
    default: return 0;
  }
}

// The view points into the event, so it is valid only while the event exists unchanged. Columns
// that are not text give an empty view.
std::string_view TextOf(const WebEvent& event, size_t column) {
  switch (column) {
    case kHost: return event.host;
    case kClientIp: return event.client_ip;
    case kMethod: return event.method;
    case kPath: return event.path;
    case kUserAgent: return event.userAgent;
    default: return {};
  }
}

const std::vector<Column>& AppLogColumns() {
  using enum ColumnKind;
  // The order must match AppLogColumn below, whose values index this list.
  static const std::vector<Column>* columns = new std::vector<Column>{
      {"time", "timestamp", kTime}, {"level", "str", kText},   {"service", "str", kText},
      {"host", "str", kText},       {"message", "str", kText}, {"duration", "float8", kDecimal},
  };
  return *columns;
}

namespace {

enum AppLogColumn : size_t { kLogTime, kLogLevel, kLogService, kLogHost, kLogMessage, kLogDuration };

}  // namespace

void WriteCell(JsonWriter& out, const AppLogEvent& event, size_t column) {
  switch (column) {
    case kLogTime: out.Int(event.time); break;
    // A missing duration is written as null. NumberOf returns 0 for it, so its callers cannot tell
    // a missing duration from a zero one.
    case kLogDuration:
      if (event.duration) {
        out.Number(*event.duration);
      } else {
        out.Null();
      }
      break;
    default: out.String(TextOf(event, column)); break;
  }
}

double NumberOf(const AppLogEvent& event, size_t column) {
  switch (column) {
    case kLogTime: return static_cast<double>(event.time);
    case kLogDuration: return event.duration.value_or(0);
    default: return 0;
  }
}

std::string_view TextOf(const AppLogEvent& event, size_t column) {
  switch (column) {
    case kLogLevel: return event.level;
    case kLogService: return event.service;
    case kLogHost: return event.host;
    case kLogMessage: return event.message;
    default: return {};
  }
}

// The same count gives the same lines and ages on each run; now_ms only shifts their times. A
// count of 0 gives an empty list.
std::vector<AppLogEvent> GenerateAppLogs(int64_t now_ms, size_t count) {
  struct Line {
    std::string_view level;
    std::string_view message;
    bool timed;  // the line carries a duration
    int weight;
  };
  // The weights add up to 88, so "request completed" makes up about 40 lines in 88. The %d is a
  // marker replaced by hand below, not a printf format.
  static constexpr Line kLines[] = {
      {"info", "request completed", true, 40},
      {"info", "order placed id=%d", true, 10},
      {"debug", "cache lookup key=\"cart:%d\"", false, 12},
      {"info", "user signed in", false, 8},
      {"warn", "slow query on \"orders\" took longer than expected", true, 8},
      {"warn", "retrying upstream call (attempt 2)", false, 4},
      {"error", "can't reach payment gateway", true, 4},
      {"error", "request failed: status=503", true, 2},
  };
  static constexpr std::string_view kServices[] = {"checkout", "payments", "search", "auth", "inventory"};
  static constexpr std::string_view kHosts[] = {"app-1", "app-2", "app-3", "app-4"};
  constexpr int64_t kDayMs = int64_t{24} * 3600 * 1000;
  int total = 0;
  for (const Line& line : kLines) total += line.weight;

  // Values are reduced with % because the standard does not fix the results of its distribution
  // classes. Adding, removing or reordering a draw changes all the data that follows it.
  std::mt19937_64 rng(20240123);  // the standard fixes its sequence
  std::vector<int64_t> ages(count);
  for (int64_t& age : ages) age = static_cast<int64_t>(rng() % kDayMs);
  // The largest age is the oldest line, so the times rise through the result.
  std::sort(ages.begin(), ages.end(), std::greater<>());
  std::vector<AppLogEvent> events;
  events.reserve(count);
  for (int64_t age : ages) {
    // A number from 0 to 87, from which the loop takes off weights until it falls inside one. For
    // example, 45 less 40 leaves 5, which is below 10 and picks "order placed". Since pick is
    // below the total, the loop stops within the table.
    int pick = static_cast<int>(rng() % static_cast<uint64_t>(total));
    const Line* line = kLines;
    while (pick >= line->weight) pick -= (line++)->weight;
    AppLogEvent& event = events.emplace_back();
    event.time = now_ms - age;
    event.level = line->level;
    event.service = kServices[rng() % std::size(kServices)];
    event.host = kHosts[rng() % std::size(kHosts)];
    event.message = line->message;
    if (const size_t at = event.message.find("%d"); at != std::string::npos) {
      // Gives a four-digit number from 1000 to 9999.
      event.message.replace(at, 2, std::to_string(1000 + rng() % 9000));
    }
    // Durations run from 0 to 249.999 ms, and for error lines from 3000 to 3249.999 ms. Untimed
    // lines keep an empty duration.
    if (line->timed) {
      // Whole microseconds, divided once, so that the milliseconds read as written.
      const uint64_t micros = rng() % 250000 + (line->level == "error" ? 3000000 : 0);
      event.duration = static_cast<double>(micros) / 1000;
    }
  }
  return events;
}

Result<std::vector<WebEvent>> ParseSampleData(std::string_view text, int64_t now_ms, std::string_view source_name) {
  std::vector<WebEvent> events;
  size_t line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Drops the line together with its newline. A last line without a newline uses up the rest, so
    // the loop ends either way.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    // Accepts files with Windows line endings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_number == 1) {
      // Cells are read by position, so a header with other columns or another order is refused.
      if (line != kHeader) return Error::New(StrCat(source_name, ": unexpected header line"));
      continue;
    }
    // Blank lines are skipped after being counted, so the numbers in error messages match the
    // file.
    if (line.empty()) continue;
    WebEvent event;
    // The first bad line gives up the whole file, with an error that starts with the source name
    // and line number, such as "name:3".
    if (Error err = ParseEvent(line, now_ms, event)) {
      return Error::Wrapf(StrCat(source_name, ":", static_cast<int>(line_number)), err);
    }
    events.push_back(std::move(event));
  }
  // Reached only for a text of no length. A file with just the header passes and gives no events.
  if (line_number == 0) return Error::New(StrCat(source_name, ": empty file"));
  // A stable sort keeps events with equal times in file order, so the result is the same on each
  // run.
  std::stable_sort(events.begin(), events.end(),
                   [](const WebEvent& a, const WebEvent& b) { return a.eventdate < b.eventdate; });
  return events;
}

Result<std::vector<WebEvent>> LoadSampleData(const std::string& path, int64_t now_ms) {
  Result<std::string> content = ReadFile(path);
  if (!content.ok()) return content.error();
  // The path doubles as the source name in parse errors.
  return ParseSampleData(*content, now_ms, path);
}

}  // namespace quarnix::stub
