/*
 * Checks how the environment becomes a profiling configuration and which log records are written
 * on the way. One table drives whole environments through ReadProfilingConfig and compares both
 * the result and the ordered messages; a second test looks inside a single error record; a third
 * feeds texts straight to ParseRate. The environment has to be in place before the call, and the
 * log capture has to exist by then to see its records.
 */
#include "diagnostics/profiling/profiling_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "base/testing/scoped_env.h"
#include "diagnostics/testing/log_capture.h"

namespace quarnix::profiling {
namespace {

using quarnix::testing::ScopedEnv;

constexpr char kPluginId[] = "quarnix-datasource";
constexpr char kSwitchWarning[] =
    "Use of GF_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the future. Please use "
    "GF_PLUGIN_PROFILING_ENABLED instead.";
constexpr char kPortWarning[] =
    "Use of GF_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported in the future. "
    "Please use GF_PLUGIN_PROFILING_PORT instead.";
constexpr char kParseError[] = "Failed to parse environment variable as integer";

// Every variable the reader looks at is listed, so that a value inherited from the shell running
// the tests cannot change a case.
const char* const kVariables[] = {
    "GF_PLUGINS_PROFILER",      "GF_PLUGIN_PROFILING_ENABLED",    "GF_PLUGINS_PROFILER_PORT",
    "GF_PLUGIN_PROFILING_PORT", "GF_PLUGIN_PROFILING_BLOCK_RATE", "GF_PLUGIN_PROFILING_MUTEX_RATE"};

// One environment with its expected outcome. A want of nullopt means profiling is off, and
// messages must match exactly, so an empty list also asserts silence.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;  // the rest of kVariables unset
  std::optional<ProfilingConfig> want;
  std::vector<std::string> messages;  // the records written, in order
};

// The cases pin down precedence as well as values: an older variable that is set, even to an empty
// string, hides the newer one. With the older switch at "other" and the newer at "true", profiling
// stays off and one warning is written.
TEST(ProfilingConfig, SwitchesPortsAndRatesFollowTheEnvironment) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<Case> cases = {
      {"nothing set", {}, std::nullopt, {}},
      {"enabled", {{"GF_PLUGIN_PROFILING_ENABLED", "true"}}, ProfilingConfig{"6060", 0, 0}, {}},
      {"enabled needs exactly true", {{"GF_PLUGIN_PROFILING_ENABLED", "TRUE"}}, std::nullopt, {}},
      {"1 is not true", {{"GF_PLUGIN_PROFILING_ENABLED", "1"}}, std::nullopt, {}},
      {"older switch with the plugin ID", {{"GF_PLUGINS_PROFILER", kPluginId}}, ProfilingConfig{}, {kSwitchWarning}},
      {"older switch with another value wins over the newer",
       {{"GF_PLUGINS_PROFILER", "other"}, {"GF_PLUGIN_PROFILING_ENABLED", "true"}},
       std::nullopt,
       {kSwitchWarning}},
      {"older switch set empty",
       {{"GF_PLUGINS_PROFILER", ""}, {"GF_PLUGIN_PROFILING_ENABLED", "true"}},
       std::nullopt,
       {kSwitchWarning}},
      {"port",
       {{"GF_PLUGIN_PROFILING_ENABLED", "true"}, {"GF_PLUGIN_PROFILING_PORT", "7070"}},
       ProfilingConfig{"7070", 0, 0},
       {}},
      {"older port wins",
       {{"GF_PLUGIN_PROFILING_ENABLED", "true"},
        {"GF_PLUGINS_PROFILER_PORT", "8080"},
        {"GF_PLUGIN_PROFILING_PORT", "7070"}},
       ProfilingConfig{"8080", 0, 0},
       {kPortWarning}},
      {"older port wins even empty",
       {{"GF_PLUGIN_PROFILING_ENABLED", "true"},
        {"GF_PLUGINS_PROFILER_PORT", ""},
        {"GF_PLUGIN_PROFILING_PORT", "7070"}},
       ProfilingConfig{"", 0, 0},
       {kPortWarning}},
      {"newer port empty",
       {{"GF_PLUGIN_PROFILING_ENABLED", "true"}, {"GF_PLUGIN_PROFILING_PORT", ""}},
       ProfilingConfig{"", 0, 0},
       {}},
      {"rates",
       {{"GF_PLUGIN_PROFILING_ENABLED", "true"},
        {"GF_PLUGIN_PROFILING_BLOCK_RATE", "1000"},
        {"GF_PLUGIN_PROFILING_MUTEX_RATE", "+5"}},
       ProfilingConfig{"6060", 1000, 5},
       {}},
      {"empty rates",
       {{"GF_PLUGIN_PROFILING_ENABLED", "true"}, {"GF_PLUGIN_PROFILING_BLOCK_RATE", ""}},
       ProfilingConfig{"6060", 0, 0},
       {}},
      {"unreadable rates give 0",
       {{"GF_PLUGIN_PROFILING_ENABLED", "true"},
        {"GF_PLUGIN_PROFILING_BLOCK_RATE", "1.5"},
        {"GF_PLUGIN_PROFILING_MUTEX_RATE", "ten"}},
       ProfilingConfig{"6060", 0, 0},
       {kParseError, kParseError}},
      {"out of range rates are clamped",
       {{"GF_PLUGIN_PROFILING_ENABLED", "true"},
        {"GF_PLUGIN_PROFILING_BLOCK_RATE", "99999999999999999999"},
        {"GF_PLUGIN_PROFILING_MUTEX_RATE", "-99999999999999999999"}},
       ProfilingConfig{"6060", kMax, kMin},
       {kParseError, kParseError}},
      {"rates are not read while off", {{"GF_PLUGIN_PROFILING_BLOCK_RATE", "x"}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const char* name : kVariables) {
      auto it = c.env.find(name);
      // A variable missing from the case is passed as nullopt, meaning unset, while one given as
      // "" is set but empty; the older switch and port treat the two differently.
      env.Set(name, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
    LogCapture capture;
    const std::optional<ProfilingConfig> got = ReadProfilingConfig(kPluginId);
    // This has to be a fatal check: the comparisons below dereference c.want whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->port, c.want->port);
      EXPECT_EQ(got->block_rate, c.want->block_rate);
      EXPECT_EQ(got->mutex_rate, c.want->mutex_rate);
    }
    std::vector<std::string> messages;
    for (const LogRecord& record : capture.Records()) messages.push_back(record.message());
    // The whole list is compared, so a missing, extra or reordered record fails. Two bad rates
    // give two equal messages, which is why the next test checks the variable's name.
    EXPECT_EQ(messages, c.messages) << capture.Text();
  }
}

// The older switch and port are unset because either would add a warning and break the count of
// one record. GF_PLUGIN_PROFILING_PORT can be left as it is, since reading it writes nothing.
TEST(ProfilingConfig, AnUnreadableRateNamesItsVariableAndTheParseError) {
  ScopedEnv env;
  env.Set("GF_PLUGINS_PROFILER", std::nullopt)
      .Set("GF_PLUGIN_PROFILING_ENABLED", "true")
      .Set("GF_PLUGINS_PROFILER_PORT", std::nullopt)
      .Set("GF_PLUGIN_PROFILING_BLOCK_RATE", std::nullopt)
      .Set("GF_PLUGIN_PROFILING_MUTEX_RATE", "ten");
  LogCapture capture;
  ASSERT_TRUE(ReadProfilingConfig(kPluginId).has_value());
  const std::vector<LogRecord> records = capture.Records();
  ASSERT_EQ(records.size(), 1u) << capture.Text();
  EXPECT_EQ(records[0].level(), "error");
  EXPECT_EQ(records[0].String("envVar"), "GF_PLUGIN_PROFILING_MUTEX_RATE");
  EXPECT_EQ(records[0].String("error"), R"(strconv.Atoi: parsing "ten": invalid syntax)");
}

// ParseRate is called directly here, without environment or log. The largest int64 parses without
// an error while the number one above it gives the same value with one, so only the error text
// tells a clamped rate from a real one. "007" is decimal 7, and blanks, underscores and hex
// prefixes are syntax errors.
TEST(ProfilingConfig, RatesReadAsGoReadsIntegers) {
  const std::vector<std::tuple<std::string, int64_t, std::string>> cases = {
      {"0", 0, ""},
      {"-3", -3, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"9223372036854775808", std::numeric_limits<int64_t>::max(),
       R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min(),
       R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      {" 1", 0, R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"1_000", 0, R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"0x10", 0, R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"+", 0, R"(strconv.Atoi: parsing "+": invalid syntax)"},
  };
  for (const auto& [text, value, error] : cases) {
    SCOPED_TRACE(text);
    const ParsedRate rate = ParseRate(text);
    EXPECT_EQ(rate.value, value);
    EXPECT_EQ(rate.error, error);
  }
}

}  // namespace
}  // namespace quarnix::profiling
