// quarnix-host against the real plugin executable and quarn-stub: the whole
// road from the command line through the handshake, the host protocol and
// the search service, and back as tables or JSON.
#include <gtest/gtest.h>

#include <regex>

#include "base/file.h"
#include "base/json.h"
#include "diagnostics/tracing/testing/fake_collector.h"
#include "tests/tools/e2e_support.h"

namespace quarnix::e2e {
namespace {

// The stub is started with this value and the plugin gets it through a file. It is distinctive
// enough that finding it in captured output can only mean that the token was printed.
constexpr char kToken[] = "host-e2e-9f3c1d";

// The first entry of "results" in quarnix-host's JSON output, or null (with
// a test failure) when the output has none.
const JsonObject* FirstResult(const std::string& out, JsonValue& doc_storage) {
  Result<JsonValue> doc = ParseJson(out);
  if (!doc.ok() || !doc->IsObject()) {
    ADD_FAILURE() << "not a JSON object: " << out;
    return nullptr;
  }
  // The parsed document moves into the caller's storage because the returned pointer points into
  // it. The caller must keep that value alive and unchanged while using the result.
  doc_storage = std::move(doc).value();
  const JsonObject& root = *doc_storage.AsObject();
  auto results = root.find("results");
  if (results == root.end() || !results->second.IsArray() || results->second.AsArray()->empty()) {
    ADD_FAILURE() << "no results: " << out;
    return nullptr;
  }
  return (*results->second.AsArray())[0].AsObject();
}

// Gives each test a stub of its own and a freshly emptied directory with one right and one wrong
// token file. A failed assertion in SetUp keeps the test body from running, so tests use `stub_`
// without checking it.
class HostE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    stub_ = RunningStub::Start({"--token", kToken});
    ASSERT_NE(stub_, nullptr);
    dir_ = MakeTempDir("host");
    // The file ends in a newline that the stub's token does not have, so the tests that succeed
    // also show that the newline is not taken as part of the token.
    ASSERT_TRUE(WriteFile(dir_ + "/token", std::string(kToken) + "\n").ok());
    ASSERT_TRUE(WriteFile(dir_ + "/wrong-token", "not-the-token").ok());
  }

  // Runs quarnix-host against the plugin and the stub.
  Finished Host(std::vector<std::string> args, const std::string& token_file = "token") {
    std::vector<std::string> argv = {HostPath(),
                                     "--plugin",
                                     PluginPath(),
                                     "--endpoint",
                                     stub_->url() + "api/v1/",
                                     "--token-file",
                                     dir_ + "/" + token_file};
    // The test's arguments go last because they carry the command and its query texts after any
    // further options.
    argv.insert(argv.end(), args.begin(), args.end());
    // TMPDIR puts temporary files into the test's own directory. Apart from PATH nothing else is
    // set, so settings in the developer's shell can not change the outcome.
    return RunToEnd(argv, TestEnvironment({"TMPDIR=" + dir_}), std::chrono::seconds(120));
  }

  std::unique_ptr<RunningStub> stub_;
  std::string dir_;
};

// Compares both streams in full, so one stray line of output fails the test even when the exit
// status is 0.
TEST_F(HostE2eTest, HealthCheckSucceeds) {
  Finished run = Host({"health"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "health: OK\n");
  EXPECT_EQ(run.err, "") << "plugin logs are suppressed without --logs";
}

TEST_F(HostE2eTest, OtlpTracesThePluginToTheCollector) {
  // The collector has to exist before the run because its address is one of the arguments. Its
  // spans are looked up only after Host() returns, when the plugin has already been shut down.
  tracing::testing::FakeCollector collector;
  Finished run = Host({"--otlp", collector.address(), "--env", "GF_INSTANCE_OTLP_SAMPLER_PARAM=1", "health"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // The plugin flushes its spans when the driver shuts it down.
  EXPECT_TRUE(collector.SpanNamed("pluginv2.Diagnostics/CheckHealth").has_value());
  // The names looked for cover the call at different depths, from the gRPC method down to the
  // outgoing HTTP request, so the one that is absent shows where tracing broke off.
  EXPECT_TRUE(collector.SpanNamed("sdk.checkHealth").has_value());
  EXPECT_TRUE(collector.SpanNamed("HTTP Outgoing Request").has_value());
}

TEST_F(HostE2eTest, MultiplexedHealthCheckAndQuery) {
  for (const char* command : {"health", "query"}) {
    std::vector<std::string> args = {"--multiplex", command};
    // The query text must follow the command word. Only the exit status is checked for this
    // command, while the health output is compared in full.
    if (std::string(command) == "query") args.push_back("from siem.tollmark.web.activity select eventdate limit 3");
    Finished run = Host(args);
    EXPECT_EQ(run.exit_status, 0) << command << ": " << run.out << run.err;
    if (std::string(command) == "health") {
      EXPECT_EQ(run.out, "health: OK\n");
    }
  }
}

TEST_F(HostE2eTest, QueryReturnsRowsAsJson) {
  Finished run = Host({"--json", "--from", "24h", "query",
                       "from siem.tollmark.web.activity select eventdate, host, status, cached limit 3"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  JsonValue doc;
  const JsonObject* result = FirstResult(run.out, doc);
  ASSERT_NE(result, nullptr);
  // FirstResult looks at the first entry alone, so the size is checked separately: one query must
  // give exactly one result.
  EXPECT_EQ(doc.AsObject()->at("results").AsArray()->size(), 1u);
  const JsonObject& a = *result;
  EXPECT_EQ(*a.at("refId").AsString(), "A");
  EXPECT_EQ(*a.at("status").AsNumber(), 200);
  EXPECT_EQ(a.count("error"), 0u);
  const JsonArray& frames = *a.at("frames").AsArray();
  ASSERT_EQ(frames.size(), 1u);
  const JsonObject& frame = *frames[0].AsObject();
  EXPECT_EQ(*frame.at("name").AsString(), "metrics");
  EXPECT_EQ(*frame.at("refId").AsString(), "A");
  const JsonArray& fields = *frame.at("fields").AsArray();
  ASSERT_EQ(fields.size(), 4u);
  // The two arrays run in parallel and follow the order of the select list, so the loop checks the
  // order of the columns as well as their names and types. Each column must hold 3 values, as many
  // as the query's limit.
  const char* names[] = {"eventdate", "host", "status", "cached"};
  const char* kinds[] = {"Time", "String", "Float64", "Bool"};
  for (size_t i = 0; i < 4; ++i) {
    const JsonObject& field = *fields[i].AsObject();
    EXPECT_EQ(*field.at("name").AsString(), names[i]);
    EXPECT_EQ(*field.at("type").AsString(), kinds[i]);
    EXPECT_EQ(field.at("values").AsArray()->size(), 3u);
  }
  // Times arrive in the JSON as strings, and the final Z marks them as UTC.
  const std::string& first_time = *(*fields[0].AsObject()->at("values").AsArray())[0].AsString();
  EXPECT_EQ(first_time.back(), 'Z') << first_time;
}

// References are given in argument order, A then B. The good query still prints its table, but one
// failed query is enough to turn the exit status to 1.
TEST_F(HostE2eTest, SeveralQueriesPrintTablesAndFailuresStayPerQuery) {
  Finished run = Host({"--from", "24h", "query", "from siem.tollmark.web.activity select host, status limit 2",
                       "from siem.tollmark.web.activity select nope"});
  EXPECT_EQ(run.exit_status, 1) << "one query failed";
  EXPECT_NE(run.out.find("A: status 200\nframe \"metrics\" (refId A): 2 rows, 2 fields\nhost"), std::string::npos)
      << run.out;
  // Position 39 is the zero-based offset of "nope" in the query: "from " takes 5 characters, the
  // table name 26, and " select " 8. Changing the query text before that word changes the number.
  EXPECT_NE(run.out.find("B: status 500, error: remote request error: request error: query error: unknown column "
                         "\"nope\" at position 39"),
            std::string::npos)
      << run.out;
}

// The same refusal surfaces in two shapes. A health check fails as a gRPC call, so the message
// carries the code, while a query call succeeds and holds the error in its own result with status
// 500.
TEST_F(HostE2eTest, WrongTokenFailsTheHealthCheckAndTheQuery) {
  Finished health = Host({"health"}, "wrong-token");
  EXPECT_EQ(health.exit_status, 1);
  EXPECT_EQ(health.out,
            "health check failed: UNKNOWN (gRPC code 2): request error: unauthorized: missing or invalid bearer "
            "token\n");

  Finished query = Host({"--json", "query", "from siem.tollmark.web.activity limit 1"}, "wrong-token");
  EXPECT_EQ(query.exit_status, 1);
  JsonValue doc;
  const JsonObject* result = FirstResult(query.out, doc);
  ASSERT_NE(result, nullptr);
  const JsonObject& a = *result;
  EXPECT_EQ(*a.at("status").AsNumber(), 500);
  EXPECT_EQ(*a.at("error").AsString(),
            "remote request error: request error: unauthorized: missing or invalid bearer token");
}

TEST_F(HostE2eTest, LogsAreRelayedOnRequestAndNeverCarryTheToken) {
  Finished run = Host({"--logs", "query", "from siem.tollmark.web.activity select path limit 1"});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // This line has to be found first: it proves that plugin logs did reach stderr, without which
  // the search for the token there would pass on empty output. The spelling must match the logged
  // text exactly.
  EXPECT_NE(run.err.find("initializting datasource"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find(kToken), std::string::npos);
  EXPECT_EQ(run.err.find(kToken), std::string::npos);
}

TEST_F(HostE2eTest, LogsFormatPrintsLogLines) {
  Finished run = Host({"--from", "24h", "--format", "logs", "query", "from siem.tollmark.app.logs limit 3"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("A: status 200\nlogs (refId A): 3 lines\n"), std::string::npos) << run.out;
  // time, level, then the message column, which the sample table has
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(\n\d{4}-\d\d-\d\dT[\d:.]+Z  [a-z]+ +[a-z][^=\n]* )")))
      << run.out;
  // The level already has a column of its own after the time, so it must not appear a second time
  // as a name=value pair.
  EXPECT_EQ(run.out.find(" level="), std::string::npos) << run.out;
}

// The conditions that filters from a log line add reach the service through
// the plugin and narrow the lines, a quote in the value doubled.
TEST_F(HostE2eTest, LogLineFiltersNarrowTheLines) {
  Finished run = Host({"--from", "24h", "--format", "logs", "--max-rows", "0", "query",
                       "from siem.tollmark.app.logs where message = 'can''t reach payment gateway' and level != "
                       "'info' limit 1000"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  size_t lines = 0;
  // Counts newlines rather than log lines, so the status line and the heading above the logs are
  // included. The `++at` steps past the newline just found; without it the search would find the
  // same one forever.
  for (size_t at = 0; (at = run.out.find("\n", at)) != std::string::npos; ++at) ++lines;
  EXPECT_GT(lines, 3u) << run.out;
  EXPECT_EQ(run.out.find("request completed"), std::string::npos) << run.out;
  // The quote is doubled only inside the query's string literal, so the printed message has a
  // single one. Matching the level in front of it also shows that a line other than info came
  // through.
  EXPECT_NE(run.out.find("error  can't reach payment gateway\n"), std::string::npos) << run.out;
}

// The string column becomes a label, so each host gets a series with its own heading, and the
// numeric column gives the series its name.
TEST_F(HostE2eTest, TimeSeriesFormatPrintsOneTablePerSeries) {
  Finished run = Host({"--from", "24h", "--format", "time_series", "query",
                       "from siem.tollmark.web.activity select eventdate, host, latency limit 40"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("series latency{host=\"www.tollmark.example\"} (refId A): "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("series latency{host=\"api.tollmark.example\"} (refId A): "), std::string::npos) << run.out;
  // A row of column names is followed by a row of types. The padding is part of the match, so a
  // change in the width of the time column breaks this check.
  EXPECT_NE(run.out.find("time                      latency\nTime                      Float64\n"), std::string::npos)
      << run.out;
}

// Calls RunToEnd directly because Host() would pass the real plugin's path. SetUp empties the
// directory and never creates "missing", so starting it must fail. The whole of stderr is
// compared, including the system's error text, which stays in English because the environment sets
// no locale.
TEST_F(HostE2eTest, AbsentPluginIsAClearStartError) {
  Finished run =
      RunToEnd({HostPath(), "--plugin", dir_ + "/missing", "health"}, TestEnvironment(), std::chrono::seconds(60));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "quarnix-host: cannot start the plugin: start " + dir_ + "/missing: No such file or directory\n");
}

}  // namespace
}  // namespace quarnix::e2e
