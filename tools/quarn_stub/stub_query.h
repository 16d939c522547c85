// StubQuery: the part of the search service's query language that the
// stand-in service understands, enough for dashboards and demos:
//
//   from <table> [select * | <column>, ...] [where <cond> [and <cond>]...]
//       [limit <n>] [pragma <name>=<value>]...
//
// where <cond> is <column> <op> <literal>, <op> one of = != <> < <= > >=, and
// <literal> a number, a quoted text ('...' or "...") or true/false, of the
// column's kind; a number or truth value may also be quoted ('12.5'). Inside
// a quoted text its quote is written twice ('it''s'); in "..." a backslash
// also takes the next character as it is, in '...' it is a character like
// any other ('C:\temp\').
// Keywords are matched without regard to letter case, table and column names
// too (answers use the table's own spelling). Pragma clauses
// ("pragma comment.user=\"...\"") may stand between the clauses and at the
// end, and are ignored.
//
// Parsing is pure and thread-safe; it never fails by crashing: any input
// either parses or gives an Error whose message says what and where.
#ifndef QUARNIX_TOOLS_QUARN_STUB_STUB_QUERY_H_
#define QUARNIX_TOOLS_QUARN_STUB_STUB_QUERY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/quarn_stub/sample_data.h"

namespace quarnix::stub {

enum class CompareOp { kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual };

struct Condition {
  size_t column = 0;
  ColumnKind kind = ColumnKind::kText;  // the column's
  CompareOp op = CompareOp::kEqual;
  double number = 0;  // for time, integer, decimal and bool columns (true = 1)
  std::string text;   // for text columns
};

// A table a query may name, and its columns.
struct TableSchema {
  std::string_view name;
  const std::vector<Column>* columns;
};

struct StubQuery {
  std::string table;
  size_t table_index = 0;       // into the tables it was parsed against
  std::vector<size_t> columns;  // indexes into the table's columns, in select order
  std::vector<Condition> conditions;
  std::optional<int64_t> limit;
};

// Parses `text` against the table it names among `tables`; another name
// fails with "unknown table "x"; this service has <names>".
Result<StubQuery> ParseStubQuery(std::string_view text, std::span<const TableSchema> tables);

// Parses `text` against the web-activity table's columns, whatever table it
// names.
Result<StubQuery> ParseStubQuery(std::string_view text);

// True when `event` (a row of the table `query` was parsed against)
// satisfies every condition of `query`.
template <typename Event>
bool Matches(const StubQuery& query, const Event& event);

namespace internal {
bool Compare(double a, CompareOp op, double b);
bool Compare(std::string_view a, CompareOp op, std::string_view b);
}  // namespace internal

template <typename Event>
bool Matches(const StubQuery& query, const Event& event) {
  for (const Condition& c : query.conditions) {
    const bool ok = c.kind == ColumnKind::kText ? internal::Compare(TextOf(event, c.column), c.op, c.text)
                                                : internal::Compare(NumberOf(event, c.column), c.op, c.number);
    if (!ok) return false;
  }
  return true;
}

}  // namespace quarnix::stub

#endif  // QUARNIX_TOOLS_QUARN_STUB_STUB_QUERY_H_
