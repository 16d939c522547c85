// The stand-in search service's one table: web-activity log events, loaded
// from the tab-separated file that tools/sample-data/generate.py writes.
//
// The file gives each event's age in milliseconds before the service's start;
// LoadSampleData turns it into an absolute "eventdate" (epoch milliseconds)
// so the events always cover the day before the stub started, and dashboards'
// relative windows ("last 6 hours") find rows.
//
// The loaded table is immutable; any number of threads may read it.
#ifndef QUARNIX_TOOLS_QUARN_STUB_SAMPLE_DATA_H_
#define QUARNIX_TOOLS_QUARN_STUB_SAMPLE_DATA_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace quarnix::stub {

// One column as the service describes it: its name and its type name in the
// service's vocabulary.
struct Column {
  std::string_view name;
  std::string_view type;
};

// The kind of value a column holds, for comparisons in filters.
enum class ColumnKind { kTime, kText, kInteger, kDecimal, kBool };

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

// The table's columns in their natural order.
const std::vector<Column>& WebActivityColumns();
ColumnKind KindOfColumn(size_t column);

// Writes the cell of `column` of `event` as the next JSON value.
void WriteCell(JsonWriter& out, const WebEvent& event, size_t column);

// Reads a column's value for a filter: numbers (time, integers, decimals and
// truth values as 0/1) through NumberOf, texts through TextOf.
double NumberOf(const WebEvent& event, size_t column);
std::string_view TextOf(const WebEvent& event, size_t column);

// Parses the sample file; events come back sorted by eventdate, oldest first.
// Fails with the file name and line number of the first malformed line.
Result<std::vector<WebEvent>> ParseSampleData(std::string_view text, int64_t now_ms, std::string_view source_name);
Result<std::vector<WebEvent>> LoadSampleData(const std::string& path, int64_t now_ms);

}  // namespace quarnix::stub

#endif  // QUARNIX_TOOLS_QUARN_STUB_SAMPLE_DATA_H_
