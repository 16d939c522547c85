#include "tools/quarn_stub/sample_data.h"

#include <algorithm>
#include <charconv>

#include "base/file.h"
#include "base/strings.h"

namespace quarnix::stub {

namespace {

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

bool ParseDouble(std::string_view s, double& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Error ParseEvent(std::string_view line, int64_t now_ms, WebEvent& event) {
  std::vector<std::string_view> cells = SplitTabs(line);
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
  static const std::vector<Column>* columns = new std::vector<Column>{
      {"eventdate", "timestamp"}, {"host", "str"},   {"clientIp", "ip4"},   {"method", "str"},  {"path", "str"},
      {"status", "int4"},         {"bytes", "int8"}, {"latency", "float8"}, {"cached", "bool"}, {"userAgent", "str"},
  };
  return *columns;
}

ColumnKind KindOfColumn(size_t column) {
  switch (column) {
    case kEventdate: return ColumnKind::kTime;
    case kStatus:
    case kBytes: return ColumnKind::kInteger;
    case kLatency: return ColumnKind::kDecimal;
    case kCached: return ColumnKind::kBool;
    default: return ColumnKind::kText;
  }
}

void WriteCell(JsonWriter& out, const WebEvent& event, size_t column) {
  switch (KindOfColumn(column)) {
    case ColumnKind::kText: out.String(TextOf(event, column)); break;
    case ColumnKind::kBool: out.Bool(event.cached); break;
    case ColumnKind::kDecimal: out.Number(event.latency); break;
    case ColumnKind::kTime:
    case ColumnKind::kInteger: out.Int(static_cast<int64_t>(NumberOf(event, column))); break;
  }
}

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

Result<std::vector<WebEvent>> ParseSampleData(std::string_view text, int64_t now_ms, std::string_view source_name) {
  std::vector<WebEvent> events;
  size_t line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_number == 1) {
      if (line != kHeader) return Error::New(StrCat(source_name, ": unexpected header line"));
      continue;
    }
    if (line.empty()) continue;
    WebEvent event;
    if (Error err = ParseEvent(line, now_ms, event)) {
      return Error::Wrapf(StrCat(source_name, ":", static_cast<int>(line_number)), err);
    }
    events.push_back(std::move(event));
  }
  if (line_number == 0) return Error::New(StrCat(source_name, ": empty file"));
  std::stable_sort(events.begin(), events.end(),
                   [](const WebEvent& a, const WebEvent& b) { return a.eventdate < b.eventdate; });
  return events;
}

Result<std::vector<WebEvent>> LoadSampleData(const std::string& path, int64_t now_ms) {
  Result<std::string> content = ReadFile(path);
  if (!content.ok()) return content.error();
  return ParseSampleData(*content, now_ms, path);
}

}  // namespace quarnix::stub
