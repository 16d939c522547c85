// StubQuery: the part of the search service's query language that the
// stand-in service understands, enough for dashboards and demos:
//
//   from <table> [select * | <column>, ...] [where <cond> [and <cond>]...]
//       [limit <n>] [pragma <name>=<value>]...
//
// where <cond> is <column> <op> <literal>, <op> one of = != <> < <= > >=, and
// <literal> a number, a quoted text ('...' or "...") or true/false, of the
// column's kind. Keywords are matched without regard to letter case, column
// names too (answers use the table's own spelling). Pragma clauses
// ("pragma comment.user=\"...\"") may stand between the clauses and at the
// end, and are ignored.
//
// Parsing is pure and thread-safe; it never fails by crashing: any input
// either parses or gives an Error whose message says what and where.
#ifndef QUARNIX_TOOLS_QUARN_STUB_STUB_QUERY_H_
#define QUARNIX_TOOLS_QUARN_STUB_STUB_QUERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/quarn_stub/sample_data.h"

namespace quarnix::stub {

enum class CompareOp { kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual };

struct Condition {
  size_t column = 0;
  CompareOp op = CompareOp::kEqual;
  double number = 0;  // for time, integer, decimal and bool columns (true = 1)
  std::string text;   // for text columns
};

struct StubQuery {
  std::string table;
  std::vector<size_t> columns;  // indexes into WebActivityColumns(), in select order
  std::vector<Condition> conditions;
  std::optional<int64_t> limit;
};

// Parses `text` against the web-activity table's columns.
Result<StubQuery> ParseStubQuery(std::string_view text);

// True when `event` satisfies every condition of `query`.
bool Matches(const StubQuery& query, const WebEvent& event);

}  // namespace quarnix::stub

#endif  // QUARNIX_TOOLS_QUARN_STUB_STUB_QUERY_H_
