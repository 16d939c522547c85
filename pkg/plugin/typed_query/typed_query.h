// BackendQuery is the program's view of one query's JSON document, the query
// as the host stores it: a map of JSON values with typed accessors for the
// keys the program reads, "queryText" (the query in the search service's
// language), "pragma" (an optional per-query component pragma) and "format"
// (the shape of the answer: a table, log lines or time series). All other
// keys are carried but never read.
//
// A present "queryText" or "pragma" whose value is not text (a number, a truth
// value, null, a list, a map) is a malformed query, not a programming fault:
// HasQueryText / HasQueryPragma report it as present, and QueryText /
// QueryPragma then fail with a message such as
//   "queryText" must be a string, found number 5
// which the caller reports for that query alone, like a document that cannot
// be decoded ("json unmarshal error: %v", status 400).
//
// A BackendQuery is a plain value; const methods may be used concurrently.
#ifndef QUARNIX_PKG_PLUGIN_TYPED_QUERY_TYPED_QUERY_H_
#define QUARNIX_PKG_PLUGIN_TYPED_QUERY_TYPED_QUERY_H_

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "host/records.h"

namespace quarnix {

// The shape in which a query's answer reaches the host.
enum class QueryFormat {
  kTable,       // the frame "metrics", one field per column
  kLogs,        // one logs frame (pkg/plugin/fields/logs_frame.h)
  kTimeSeries,  // time-series frames (pkg/plugin/fields/series_frame.h)
};

struct BackendQuery {
  // The document's members exactly as decoded: keys case-sensitive, a
  // repeated key keeps its later value. Empty for the document null.
  JsonObject values;

  // True when "queryText" is present, whatever its value (null and the empty
  // text included).
  bool HasQueryText() const;
  // The text under "queryText"; fails when it is missing or not text.
  Result<std::string> QueryText() const;

  // True when "pragma" is present and its value is not the empty text; a
  // value that is not text at all (null included) counts as present.
  bool HasQueryPragma() const;
  // The text under "pragma"; fails when it is missing or not text.
  Result<std::string> QueryPragma() const;

  // The format under "format": absent, null, "" and "table" give kTable,
  // "logs" kLogs, "time_series" kTimeSeries. Any other value fails with a
  // message that names it and the accepted ones, e.g.
  //   unsupported format "csv": the accepted formats are "table", "logs" and "time_series"
  Result<QueryFormat> Format() const;
};

// Decodes the query's JSON document (the other members of the query are not
// used). The document null gives an empty map. A document that is not valid
// JSON, or whose top-level value is not an object or null, fails with the
// JSON reader's message, e.g. "the document must be an object, found array".
Result<BackendQuery> NewTypedQuery(const HostQuery& query);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_TYPED_QUERY_TYPED_QUERY_H_
