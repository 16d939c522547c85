/*
 * Checks the query parser from the outside, by feeding it query texts and comparing the parsed
 * fields, the exact error messages, or the verdict of Matches on a hand-filled row. Each test is a
 * table of cases run by one loop, and the failing text is printed with the failure. Most cases
 * name a table called t, which works because the one-argument ParseStubQuery accepts any table
 * name. The last test passes a real table list, so there the name chooses the columns.
 */
#include "tools/quarn_stub/stub_query.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quarnix::stub {
namespace {

// Turns the parsed indexes back into names through the web-activity columns, so it suits only
// queries parsed against that table.
std::vector<std::string_view> SelectedNames(const StubQuery& q) {
  std::vector<std::string_view> names;
  for (size_t c : q.columns) names.push_back(WebActivityColumns()[c].name);
  return names;
}

TEST(StubQueryTest, ReadsTableColumnsAndLimit) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> columns;
    std::optional<int64_t> limit;
  };
  // A query without select must give all ten columns in table order. Host and STATUS come back as
  // host and status, because the names are read from the table and not from the query. A limit of
  // 0 is a value of its own, distinct from no limit.
  const Case cases[] = {
      {"from siem.tollmark.web.activity select eventdate limit 1 ", {"eventdate"}, 1},
      {"FROM siem.tollmark.web.activity SELECT Host, STATUS", {"host", "status"}, std::nullopt},
      {"from t select host,status limit 0", {"host", "status"}, 0},
      {"from t pragma comment.application=\"grafanaPlugin 1.0.0\" pragma comment.component=\"\"",
       {"eventdate", "host", "clientIp", "method", "path", "status", "bytes", "latency", "cached", "userAgent"},
       std::nullopt},
      {"from t select path limit 5 pragma comment.application=\"grafanaPlugin 1.0.0-beta.4\" "
       "pragma comment.component=\"web\" pragma comment.user=\"ann@example.com\"",
       {"path"},
       5},
  };
  for (const Case& c : cases) {
    Result<StubQuery> q = ParseStubQuery(c.text);
    // Stops the test here on a failed parse, since the checks below dereference the result.
    ASSERT_TRUE(q.ok()) << c.text << ": " << q.error().message();
    EXPECT_EQ(SelectedNames(*q), c.columns) << c.text;
    EXPECT_EQ(q->limit, c.limit) << c.text;
  }
}

// Messages are compared whole, so a change of wording in the parser or tokenizer has to be
// repeated here. Positions count from 0: in "from t where host ~ 'x'" the ~ stands at 18.
TEST(StubQueryTest, RefusesWhatItCannotReadWithAPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Some cases fail in the tokenizer (the unclosed quote, the ~), the others in the parser. The
  // bare 5 for host and the bare 1 for cached show that a literal's form must suit the column's
  // kind.
  const Case cases[] = {
      {"", "expected \"from\" at position 0, found the end of the query"},
      {"select host", "expected \"from\" at position 0, found \"select\""},
      {"from t select nope", "unknown column \"nope\" at position 14"},
      {"from t select host,", "expected a column name at position 19, found the end of the query"},
      {"from t limit -1", "expected a non-negative whole number after \"limit\" at position 13, found \"-1\""},
      {"from t limit 2.5", "expected a non-negative whole number after \"limit\" at position 13, found \"2.5\""},
      {"from t where host = 'x", "unterminated text starting at position 20"},
      {"from t where status = 'x'", "expected a number to compare with status at position 22, found \"x\""},
      {"from t where host = 5", "expected a quoted text to compare with host at position 20, found \"5\""},
      {"from t where cached = 1", "expected true or false to compare with cached at position 22, found \"1\""},
      {"from t where host ~ 'x'", "unexpected character \"~\" at position 18"},
      {"from t select host host", "expected the end of the query at position 19, found \"host\""},
      {"from t pragma", "expected the end of the query at position 7, found \"pragma\""},
  };
  for (const Case& c : cases) {
    Result<StubQuery> q = ParseStubQuery(c.text);
    ASSERT_FALSE(q.ok()) << c.text;
    EXPECT_EQ(q.error().message(), c.message) << c.text;
  }
}

TEST(StubQueryTest, ConditionsFilterByColumnKind) {
  // Only the fields the conditions name are set; the others keep their defaults.
  WebEvent event;
  event.host = "api.tollmark.example";
  event.status = 404;
  event.latency = 12.5;
  event.cached = true;
  struct Case {
    std::string_view where;
    bool matches;
  };
  // The latency of 12.5 lies just above 12.4 and above 12, so the two latency bounds give opposite
  // answers. The joined status conditions hold for 404 because both sides do.
  const Case cases[] = {
      {"status = 404", true},
      {"status != 404", false},
      {"status >= 400 and status < 500", true},
      {"latency > 12.4", true},
      {"latency <= 12", false},
      {"host = \"api.tollmark.example\"", true},
      {"host <> 'api.tollmark.example'", false},
      {"cached = true", true},
      {"cached = false", false},
      // Numbers and truth values quoted, as filters on a value's text write them.
      {"status = '404'", true},
      {"latency != '12.5'", false},
      {"cached = 'true'", true},
  };
  for (const Case& c : cases) {
    // The text is a temporary, which is fine because StubQuery keeps its own copies of the table
    // name and condition texts.
    Result<StubQuery> q = ParseStubQuery(std::string("from t where ") + std::string(c.where));
    ASSERT_TRUE(q.ok()) << c.where << ": " << q.error().message();
    EXPECT_EQ(Matches(*q, event), c.matches) << c.where;
  }
}

// The conditions that filters from a log line add: key = 'value' and
// key != 'value', on text columns of either table, a quote inside the value
// doubled, as the where clause or joined with and, before any limit.
TEST(StubQueryTest, ReadsTheConditionsOfLogLineFilters) {
  // The order fixes the expected table_index: 0 for web activity, 1 for the logs.
  const TableSchema tables[] = {{"siem.tollmark.web.activity", &WebActivityColumns()},
                                {"siem.tollmark.app.logs", &AppLogColumns()}};
  AppLogEvent line;
  line.level = "error";
  line.service = "payments";
  line.host = "app-2";
  // Holds both kinds of quote, so the cases show that only the enclosing quote needs doubling:
  // within '...' the double quotes stand as they are.
  line.message = "can't reach \"payment\" gateway";
  line.duration = 3012.5;
  WebEvent event;
  event.host = "it's.example";
  event.method = "GET";
  struct Case {
    std::string_view text;
    bool matches;
  };
  // Equality is on the whole text: 'can''t' reads as can't and does not match the longer message.
  // The duration is compared as a number although it comes quoted.
  const Case cases[] = {
      {"from siem.tollmark.app.logs where level = 'error'", true},
      {"from siem.tollmark.app.logs where level = 'error' and service != 'payments'", false},
      {"from siem.tollmark.app.logs where level = 'error' and host = 'app-2' limit 10", true},
      {"from siem.tollmark.app.logs where message = 'can''t reach \"payment\" gateway' limit 10", true},
      {"from siem.tollmark.app.logs where message != 'can''t reach \"payment\" gateway'", false},
      {"from siem.tollmark.app.logs where message = 'can''t' limit 5 pragma comment.user=\"a@b.c\"", false},
      {"from siem.tollmark.app.logs where duration = '3012.5'", true},
      {"from SIEM.TOLLMARK.APP.LOGS select time, message where Level = 'error'", true},
      {"from siem.tollmark.web.activity where host = 'it''s.example'", true},
      {"from siem.tollmark.web.activity where method = 'GET' and host != 'it''s.example' limit 1", false},
      {"from siem.tollmark.web.activity where host = ''''", false},
  };
  for (const Case& c : cases) {
    Result<StubQuery> q = ParseStubQuery(c.text, tables);
    ASSERT_TRUE(q.ok()) << c.text << ": " << q.error().message();
    // Skips the five characters of "from " and takes 22, the length of siem.tollmark.app.logs. The
    // web table's longer name is cut short and simply compares unequal.
    const bool logs = EqualsIgnoreCase(c.text.substr(5, 22), "siem.tollmark.app.logs");
    EXPECT_EQ(q->table_index, logs ? 1u : 0u) << c.text;
    // The row type has to belong to the table the query was parsed against, because conditions
    // hold column indexes that mean something only there.
    EXPECT_EQ(logs ? Matches(*q, line) : Matches(*q, event), c.matches) << c.text;
  }
  Result<StubQuery> quote = ParseStubQuery("from t where host = ''''");
  ASSERT_TRUE(quote.ok());
  EXPECT_EQ(quote->conditions.at(0).text, "'");
  Result<StubQuery> unknown = ParseStubQuery("from app.logs", tables);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "unknown table \"app.logs\"; this service has siem.tollmark.web.activity and siem.tollmark.app.logs");
  // The column path exists in the web table but not in the logs, so this shows that names are
  // looked up in the named table only.
  Result<StubQuery> wrong_column = ParseStubQuery("from siem.tollmark.app.logs where path = '/'", tables);
  ASSERT_FALSE(wrong_column.ok());
  EXPECT_EQ(wrong_column.error().message(), "unknown column \"path\" at position 34");
}

}  // namespace
}  // namespace quarnix::stub
