// The stand-in search service's two tables:
//  - web-activity events, loaded from the tab-separated file that
//    tools/sample-data/generate.py writes. The file gives each event's age in
//    milliseconds before the service's start; LoadSampleData turns it into an
//    absolute "eventdate" (epoch milliseconds);
//  - application log lines (time, level, service, host, message, duration),
//    made by GenerateAppLogs from a fixed seed.
// Both cover the day before the stub started, so dashboards' relative
// windows ("last 6 hours") find rows.
//
// Each table's rows are read through the same four functions (KindOfColumn,
// WriteCell, NumberOf, TextOf), overloaded by row type, so that queries treat
// both alike. The loaded tables are immutable; any number of threads may read
// them.
#ifndef QUARNIX_TOOLS_QUARN_STUB_SAMPLE_DATA_H_
#define QUARNIX_TOOLS_QUARN_STUB_SAMPLE_DATA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace quarnix::stub {

// The kind of value a column holds, for comparisons in filters.
enum class ColumnKind { kTime, kText, kInteger, kDecimal, kBool };

// One column as the service describes it: its name and its type name in the
// service's vocabulary, and the kind of its values.
struct Column {
  std::string_view name;
  std::string_view type;
  ColumnKind kind;
};

struct WebEvent {
  int64_t eventdate = 0;  // epoch milliseconds
  std::string host;
  std::string client_ip;
  std::string method;
  std::string path;
  int64_t status = 0;
  int64_t bytes = 0;
  double latency = 0;  // milliseconds
  bool cached = false;
  std::string userAgent;
};

// One application log line. A duration is absent (null) for lines that
// time nothing.
struct AppLogEvent {
  int64_t time = 0;  // epoch milliseconds
  std::string level;
  std::string service;
  std::string host;
  std::string message;
  std::optional<double> duration;  // milliseconds
};

// The table's columns in their natural order.
const std::vector<Column>& WebActivityColumns();
ColumnKind KindOfColumn(size_t column);
const std::vector<Column>& AppLogColumns();

// Writes the cell of `column` of `event` as the next JSON value.
void WriteCell(JsonWriter& out, const WebEvent& event, size_t column);

// Reads a column's value for a filter: numbers (time, integers, decimals and
// truth values as 0/1) through NumberOf, texts through TextOf.
double NumberOf(const WebEvent& event, size_t column);
std::string_view TextOf(const WebEvent& event, size_t column);

// The same for application log lines (an absent duration is written null and
// reads as 0).
void WriteCell(JsonWriter& out, const AppLogEvent& event, size_t column);
double NumberOf(const AppLogEvent& event, size_t column);
std::string_view TextOf(const AppLogEvent& event, size_t column);
// The time column's value (epoch milliseconds) of a row of either table.
inline int64_t TimeOf(const WebEvent& event) { return event.eventdate; }
inline int64_t TimeOf(const AppLogEvent& event) { return event.time; }

// Parses the sample file; events come back sorted by eventdate, oldest first.
// Fails with the file name and line number of the first malformed line.
Result<std::vector<WebEvent>> ParseSampleData(std::string_view text, int64_t now_ms, std::string_view source_name);
Result<std::vector<WebEvent>> LoadSampleData(const std::string& path, int64_t now_ms);

// `count` application log lines spread over the 24 hours before `now_ms`,
// oldest first; the same for the same arguments.
std::vector<AppLogEvent> GenerateAppLogs(int64_t now_ms, size_t count);

}  // namespace quarnix::stub

#endif  // QUARNIX_TOOLS_QUARN_STUB_SAMPLE_DATA_H_
