/*
 * Calls StubService::Answer directly, with no HTTP server in between, and compares status, content
 * type, body and row count with fixed expectations. Search builds the JSON request body and Post
 * wraps it with a path and token the service accepts; the refusal test calls Answer itself,
 * because it also varies the method. Event and log times are all derived from kNow, so no result
 * depends on the real clock. Tests that need a service build their own, so no request count
 * carries over. The last two tests exercise the sample data functions without a service.
 */
#include "tools/quarn_stub/stub_service.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>

#include "base/file.h"
#include "base/json_writer.h"

namespace quarnix::stub {
namespace {

// Milliseconds since the Unix epoch. An ageMs of 2000 becomes 1699999998000, a value that the
// expected reply text below spells out, so changing this constant breaks that text.
constexpr int64_t kNow = 1700000000000;

// The rows are deliberately out of time order (ages 1000, 3000, 2000), so a test that expects
// oldest first can't pass merely by keeping the input order.
std::vector<WebEvent> ThreeEvents() {
  Result<std::vector<WebEvent>> events = ParseSampleData(
      "ageMs\thost\tclientIp\tmethod\tpath\tstatus\tbytes\tlatency\tcached\tuserAgent\n"
      "1000\ta.example\t192.0.2.1\tGET\t/\t200\t512\t1.5\ttrue\tcurl/8\n"
      "3000\tb.example\t192.0.2.2\tPOST\t/login\t401\t0\t20\tfalse\tMozilla/5.0 \"quoted\"\n"
      "2000\tc.example\t192.0.2.3\tGET\t/x\t500\t10\t900.25\tfalse\tbot\n",
      kNow, "test");
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so can't be
  // used in a function that returns one. After a failure the caller gets an empty vector.
  EXPECT_TRUE(events.ok()) << events.error().message();
  return events.ok() ? std::move(events).value() : std::vector<WebEvent>{};
}

// The default authorization matches the token "s3cret" with which the tests construct their
// services; a service built with another token needs the last argument.
StubReply Post(const StubService& service, std::string_view body, std::string_view path = "/api/v1/query",
               std::string_view authorization = "Bearer s3cret") {
  return service.Answer({.method = "POST", .path = path, .authorization = authorization, .body = body});
}

// Returns the request body and sends nothing. Search(0, 1, "from x") gives
// {"from":0,"to":1,"timeUnit":"MILLISECONDS","query":"from x","mode":{"type":"json/compact"}}.
std::string Search(int64_t from, int64_t to, std::string_view query) {
  std::string body = "{\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) +
                     ",\"timeUnit\":\"MILLISECONDS\",\"query\":";
  // AppendJsonString adds the surrounding quotes as well as the escapes, so the text before and
  // after it must not contain them.
  AppendJsonString(body, query);
  return body + ",\"mode\":{\"type\":\"json/compact\"}}";
}

TEST(StubServiceTest, AnswersTheCompactFormOldestFirstWithinTheWindow) {
  StubService service("s3cret", ThreeEvents());
  // The window starts 2500 ms before kNow, so the row aged 3000 (b.example) falls out and those
  // aged 2000 and 1000 remain, in that order. The trailing space in the query must be accepted.
  StubReply reply = Post(
      service, Search(kNow - 2500, kNow, "from siem.tollmark.web.activity select eventdate, host, cached, latency "));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  // Compares the whole body, so column order, index values, number format and key order all
  // matter. The id "stub-1" holds because this is the first request to a new service.
  EXPECT_EQ(reply.body,
            "{\"status\":0,\"object\":{\"metadata\":["
            "{\"type\":\"timestamp\",\"name\":\"eventdate\",\"index\":0},"
            "{\"type\":\"str\",\"name\":\"host\",\"index\":1},"
            "{\"type\":\"bool\",\"name\":\"cached\",\"index\":2},"
            "{\"type\":\"float8\",\"name\":\"latency\",\"index\":3}],"
            "\"d\":[[1699999998000,\"c.example\",false,900.25],[1699999999000,\"a.example\",true,1.5]]},"
            "\"requestId\":\"stub-1\"}");
  EXPECT_EQ(reply.rows, 2u);
}

TEST(StubServiceTest, LimitAndConditionsApply) {
  StubService service("s3cret", ThreeEvents());
  EXPECT_EQ(Post(service, Search(0, kNow, "from siem.tollmark.web.activity select host limit 1")).rows, 1u);
  // A limit of 0 means no rows, not an absent limit.
  EXPECT_EQ(Post(service, Search(0, kNow, "from siem.tollmark.web.activity limit 0")).rows, 0u);
  // The statuses are 200, 401 and 500, so two rows pass.
  EXPECT_EQ(Post(service, Search(0, kNow, "from siem.tollmark.web.activity where status >= 400")).rows, 2u);
  EXPECT_EQ(Post(service, Search(0, kNow, "from siem.tollmark.web.activity")).rows, 3u);
}

TEST(StubServiceTest, RefusesLikeTheRealService) {
  StubService service("s3cret", ThreeEvents());
  struct Case {
    std::string_view method;
    std::string_view path;
    std::string_view authorization;
    // Owns its text, unlike the views beside it, because Search returns a temporary that would be
    // gone before the loop runs.
    std::string body;
    int status;
    std::string_view text;
  };
  const std::string good = Search(0, kNow, "from siem.tollmark.web.activity");
  // Each case breaks one thing, and the expected text shows which check answers. The cases with
  // "from x" name a table that doesn't exist but expect a complaint about another field, so the
  // request's fields must be checked before the table is looked up. "Bearer s3cre" is a proper
  // prefix of the right value, which a comparison over the shorter length would accept. Position
  // 39 is a zero-based offset into the query: 5 characters for "from ", 26 for the table name and
  // 8 for " select ".
  const Case cases[] = {
      {"POST", "/api/v1/other", "Bearer s3cret", good, 404, "not found"},
      {"GET", "/api/v1/query", "Bearer s3cret", "", 405, "method not allowed: use POST"},
      {"POST", "/query", "Bearer wrong", good, 401, "unauthorized: missing or invalid bearer token"},
      {"POST", "/query", "Bearer s3cre", good, 401, "unauthorized: missing or invalid bearer token"},
      {"POST", "/query", "", good, 401, "unauthorized: missing or invalid bearer token"},
      {"POST", "/query", "Basic czNjcmV0", good, 401, "unauthorized: missing or invalid bearer token"},
      {"POST", "/query", "Bearer s3cret", "{", 400, "bad request: request body is not JSON: "},
      {"POST", "/query", "Bearer s3cret", "[1]", 400, "bad request: request body is not a JSON object"},
      {"POST", "/query", "Bearer s3cret", "{\"from\":1}", 400, "bad request: missing \"query\""},
      {"POST", "/query", "Bearer s3cret", "{\"from\":1.5,\"query\":\"from x\"}", 400,
       "bad request: \"from\" must be a whole number of milliseconds"},
      {"POST", "/query", "Bearer s3cret", "{\"from\":5,\"to\":4,\"query\":\"from x\"}", 400,
       "bad request: \"from\" lies after \"to\""},
      {"POST", "/query", "Bearer s3cret", "{\"timeUnit\":\"SECONDS\",\"query\":\"from x\"}", 400,
       "bad request: \"timeUnit\" must be \"MILLISECONDS\""},
      {"POST", "/query", "Bearer s3cret", "{\"mode\":{\"type\":\"json\"},\"query\":\"from x\"}", 400,
       "bad request: unsupported \"mode\": only {\"type\":\"json/compact\"} is served"},
      {"POST", "/query", "Bearer s3cret", Search(0, 1, "from other.table"), 400,
       "query error: unknown table \"other.table\"; this service has siem.tollmark.web.activity"},
      {"POST", "/query", "Bearer s3cret", Search(0, 1, "from siem.tollmark.web.activity select nope"), 400,
       "query error: unknown column \"nope\" at position 39"},
  };
  for (const Case& c : cases) {
    StubReply reply =
        service.Answer({.method = c.method, .path = c.path, .authorization = c.authorization, .body = c.body});
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.body;
    // Compares only the beginning, which leaves open what follows it, such as the JSON parser's
    // own message or the rest of the table list.
    EXPECT_EQ(reply.body.substr(0, c.text.size()), c.text) << c.body;
  }
}

TEST(StubServiceTest, ServesTheApplicationLogs) {
  StubService service("s3cret", ThreeEvents(), GenerateAppLogs(kNow, 400));
  StubReply all = Post(service, Search(0, kNow, "from siem.tollmark.app.logs limit 2"));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.rows, 2u);
  // The query has no select, so the metadata must name the table's columns in their default order.
  EXPECT_NE(all.body.find("\"metadata\":[{\"type\":\"timestamp\",\"name\":\"time\",\"index\":0},"
                          "{\"type\":\"str\",\"name\":\"level\",\"index\":1},"
                          "{\"type\":\"str\",\"name\":\"service\",\"index\":2},"
                          "{\"type\":\"str\",\"name\":\"host\",\"index\":3},"
                          "{\"type\":\"str\",\"name\":\"message\",\"index\":4},"
                          "{\"type\":\"float8\",\"name\":\"duration\",\"index\":5}]"),
            std::string::npos)
      << all.body;

  // A filter's condition with a doubled quote finds exactly the lines that
  // hold the value.
  const size_t lines = Post(service, Search(0, kNow, "from siem.tollmark.app.logs")).rows;
  const size_t errors = Post(service, Search(0, kNow, "from siem.tollmark.app.logs where level = 'error'")).rows;
  // The doubled quote stands for one apostrophe in the value. The limit of 1000 exceeds the 400
  // generated logs, so it can't cut the count.
  StubReply quoted = Post(service, Search(0, kNow,
                                          "from siem.tollmark.app.logs select message where level = 'error' "
                                          "and message = 'can''t reach payment gateway' limit 1000"));
  ASSERT_EQ(quoted.status, 200) << quoted.body;
  EXPECT_GT(quoted.rows, 0u);
  // Strictly fewer than the error rows, which shows that the second condition narrows the result
  // and isn't ignored.
  EXPECT_LT(quoted.rows, errors);
  // Equality and inequality on level must split the table with no row lost or counted twice.
  EXPECT_EQ(Post(service, Search(0, kNow, "from siem.tollmark.app.logs where level != 'error'")).rows, lines - errors);
  size_t found = 0;
  // With message as the sole selected column, a row is a one-cell array, so counting this text
  // counts matching rows. The ++at steps past the last hit; without it the same one would be found
  // forever.
  for (size_t at = 0; (at = quoted.body.find("[\"can't reach payment gateway\"]", at)) != std::string::npos; ++at) {
    ++found;
  }
  EXPECT_EQ(found, quoted.rows);
}

// Every query text that the browser module's "filter for / filter out value"
// writes (its test cases, src/test/filter-queries.json) is one the stand-in
// service answers.
TEST(StubServiceTest, AnswersEveryQueryThatTheLogLineFiltersWrite) {
  const char* source = std::getenv("QUARNIX_SOURCE_DIR");
  // Must be fatal, since building a std::string from a null pointer below is undefined.
  ASSERT_NE(source, nullptr) << "QUARNIX_SOURCE_DIR is not set (ctest sets it)";
  Result<std::string> cases = ReadFile(std::string(source) + "/src/test/filter-queries.json");
  ASSERT_TRUE(cases.ok()) << cases.error().message();
  // Owns the memory behind the array and the query views, so it must outlive the loop and must not
  // parse anything else meanwhile.
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  ASSERT_EQ(parser.parse(cases.value()).get_array().get(array), simdjson::SUCCESS);
  StubService service("s3cret", ThreeEvents(), GenerateAppLogs(kNow, 400));
  size_t count = 0;
  for (simdjson::dom::element filter_case : array) {
    std::string_view query;
    ASSERT_EQ(filter_case["result"].get_string().get(query), simdjson::SUCCESS);
    StubReply reply = Post(service, Search(0, kNow, query));
    EXPECT_EQ(reply.status, 200) << query << "\n" << reply.body;
    ++count;
  }
  // Keeps the test from passing on an empty or nearly empty case file, where the loop would check
  // little or nothing.
  EXPECT_GT(count, 10u);
}

TEST(StubServiceTest, AppLogsAreTheSameForTheSameStart) {
  const std::vector<AppLogEvent> a = GenerateAppLogs(kNow, 50);
  const std::vector<AppLogEvent> b = GenerateAppLogs(kNow, 50);
  ASSERT_EQ(a.size(), 50u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].time, b[i].time);
    EXPECT_EQ(a[i].message, b[i].message);
    EXPECT_LE(a[i].time, kNow);
    // Times lie in the 24 hours up to kNow: the start is excluded, kNow itself is allowed.
    EXPECT_GT(a[i].time, kNow - 24 * 3600 * 1000);
    if (i > 0) {
      // Equal neighbouring times are allowed; going backwards is not.
      EXPECT_LE(a[i - 1].time, a[i].time);
    }
  }
}

TEST(StubServiceTest, SampleDataRefusesMalformedLines) {
  const std::string header = "ageMs\thost\tclientIp\tmethod\tpath\tstatus\tbytes\tlatency\tcached\tuserAgent\n";
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "f: empty file"},
      {"nonsense\n", "f: unexpected header line"},
      {header + "1\ta\n", "f:2: expected 10 tab-separated cells, found 2"},
      {header + "x\ta\tb\tc\td\t200\t1\t1\ttrue\tu\n", "f:2: ageMs is not a non-negative integer"},
      {header + "1\ta\tb\tc\td\t200\t1\t1\tyes\tu\n", "f:2: cached is not true or false"},
  };
  for (const Case& c : cases) {
    auto events = ParseSampleData(c.text, kNow, "f");
    ASSERT_FALSE(events.ok()) << c.text;
    EXPECT_EQ(events.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quarnix::stub
