/*
 * Feeds argument lists to the option parser and compares the resulting fields, documents and error
 * messages as exact text. Parsing a command line and reading the files it names are separate
 * steps: the tests parse first, then hand the options to BuildSettingsDocument or ResolveToken,
 * which is where a broken or absent file shows up.
 */
#include "tools/host_driver/driver_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace quarnix::driver {
namespace {

Result<DriverOptions> Parse(std::vector<std::string> args) { return ParseDriverOptions(args); }

// Writes into gtest's temporary directory, whose path ends in a separator. The unnamed stream is
// destroyed at the end of its statement, so the file is flushed and closed before the path is
// returned.
std::string TempFile(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(DriverOptionsTest, QueriesGetRefIdsInOrderWithTheirPragma) {
  Result<DriverOptions> o = Parse({"--endpoint", "http://127.0.0.1:1/", "query", "from a", "--query-pragma=dash",
                                   "--raw-query", "{\"x\":1}", "from b", "--json"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->command, "query");
  EXPECT_TRUE(o->json);
  EXPECT_EQ(o->query_documents, (std::vector<std::string>{"{\"queryText\":\"from a\",\"pragma\":\"dash\"}", "{\"x\":1}",
                                                          "{\"queryText\":\"from b\",\"pragma\":\"dash\"}"}));

  Result<DriverOptions> logs = Parse({"query", "--format", "logs", "from a", "--raw-query", "{\"x\":1}"});
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  EXPECT_EQ(logs->query_documents,
            (std::vector<std::string>{"{\"queryText\":\"from a\",\"format\":\"logs\"}", "{\"x\":1}"}));
}

// The address travels to the plugin as an environment entry, in the same list that --env fills.
TEST(DriverOptionsTest, OtlpPassesTheCollectorAddressToThePlugin) {
  Result<DriverOptions> o = Parse({"health", "--otlp", "127.0.0.1:4317", "--env", "GF_INSTANCE_OTLP_SAMPLER_PARAM=1"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->env,
            (std::vector<std::string>{"GF_INSTANCE_OTLP_ADDRESS=127.0.0.1:4317", "GF_INSTANCE_OTLP_SAMPLER_PARAM=1"}));
  EXPECT_EQ(Parse({"health", "--otlp"}).error().message(), "--otlp needs a value");
}

TEST(DriverOptionsTest, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The minimum differs by option: --max-concurrency accepts 0, while --call-timeout starts at 1.
  const Case cases[] = {
      {{}, "no command given; want health or query"},
      {{"ping"}, "unknown command \"ping\"; want health or query"},
      {{"health", "extra"}, "health takes no arguments, found \"extra\""},
      {{"query"}, "query needs at least one QUERY_TEXT or --raw-query"},
      {{"health", "--max-concurrency", "x"}, "--max-concurrency needs a whole number of at least 0, found \"x\""},
      {{"health", "--call-timeout=0"}, "--call-timeout needs a whole number of at least 1, found \"0\""},
      {{"health", "--endpoint"}, "--endpoint needs a value"},
      {{"health", "--json=yes"}, "--json takes no value"},
      {{"health", "--env", "NOEQUALS"}, "--env needs NAME=VALUE, found \"NOEQUALS\""},
      {{"health", "--bogus"}, "unknown option \"--bogus\""},
      {{"query", "q", "--format", "csv"}, "--format needs table, logs or time_series, found \"csv\""},
      {{"health", "--plugin", "p", "--address", ":1"}, "--plugin and --address exclude each other"},
  };
  for (const Case& c : cases) {
    Result<DriverOptions> o = Parse(c.args);
    ASSERT_FALSE(o.ok()) << c.message;
    EXPECT_EQ(o.error().message(), c.message);
  }
}

// A file without setting flags is passed on as it stands, even when it is not JSON. One flag is
// enough to have it parsed and rewritten: "endpoint" then replaces "Endpoint", members come out
// sorted by name, and the defaults 10 and 30 are not added. A --timeout-seconds of 0 counts as
// given and stays 0.
TEST(DriverOptionsTest, SettingsComeFromFlagsOrAFileWithOverrides) {
  const std::string file = TempFile("settings.json", "{\"Endpoint\":\"http://a/\",\"pragma\":\"p\",\"extra\":true}");
  const std::string broken = TempFile("broken.json", "{not json");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"health", "--endpoint", "http://x/"},
       "{\"endpoint\":\"http://x/\",\"maxConcurrency\":10,\"timeoutSeconds\":30}"},
      {{"health", "--endpoint", "http://x/", "--pragma", "dash", "--max-concurrency", "2", "--timeout-seconds", "0"},
       "{\"endpoint\":\"http://x/\",\"maxConcurrency\":2,\"pragma\":\"dash\",\"timeoutSeconds\":0}"},
      {{"health", "--settings", file}, "{\"Endpoint\":\"http://a/\",\"pragma\":\"p\",\"extra\":true}"},
      {{"health", "--settings", file, "--endpoint", "http://b/"},
       "{\"endpoint\":\"http://b/\",\"extra\":true,\"pragma\":\"p\"}"},
      {{"health", "--settings", broken}, "{not json"},
  };
  for (const Case& c : cases) {
    Result<DriverOptions> o = Parse(c.args);
    ASSERT_TRUE(o.ok()) << o.error().message();
    Result<std::string> doc = BuildSettingsDocument(*o);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ(*doc, c.want);
  }
  Result<DriverOptions> o = Parse({"health", "--settings", broken, "--pragma", "x"});
  ASSERT_TRUE(o.ok());
  Result<std::string> doc = BuildSettingsDocument(*o);
  ASSERT_FALSE(doc.ok());
  // rfind with position 0 matches at the very start or not at all, so this is a prefix check that
  // leaves the rest of the message open.
  EXPECT_EQ(doc.error().message().rfind("--settings " + broken + ": ", 0), 0u) << doc.error().message();
}

TEST(DriverOptionsTest, TokenComesFromFlagThenFileThenEnvironment) {
  const std::string file = TempFile("token.txt", "from-file\nsecond line\n");
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::string want;
  };
  // Each row drops the strongest source of the row before, so the next in order has to win. The
  // last has none and yields an empty token, not an error.
  const Case cases[] = {
      {{"health", "--token", "from-flag", "--token-file", file}, "from-env", "from-flag"},
      {{"health", "--token-file", file}, "from-env", "from-file"},
      {{"health"}, "from-env", "from-env"},
      {{"health"}, nullptr, ""},
  };
  for (const Case& c : cases) {
    Result<DriverOptions> o = Parse(c.args);
    ASSERT_TRUE(o.ok());
    Result<std::string> token = ResolveToken(*o, c.env);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, c.want);
  }
  // The parser accepts the path; the failure comes once ResolveToken opens it, and the message
  // ends in the system's own error text.
  Result<DriverOptions> o = Parse({"health", "--token-file", "/nonexistent/token"});
  ASSERT_TRUE(o.ok());
  Result<std::string> token = ResolveToken(*o, nullptr);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "--token-file: open /nonexistent/token: No such file or directory");
}

}  // namespace
}  // namespace quarnix::driver
