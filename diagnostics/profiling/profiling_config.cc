/*
 * Reads the environment variables for the switch, the port and the two rates, and returns a
 * configuration or nullopt. The switch and the port are settled first; the rates are read only
 * once profiling is known to be on, so a bad rate goes unreported while it is off. A bad rate is
 * logged and replaced by a number, and profiling stays on.
 */
#include "diagnostics/profiling/profiling_config.h"

#include <cstdlib>
#include <limits>

#include "base/env.h"
#include "base/strings.h"
#include "diagnostics/log.h"

namespace quarnix::profiling {

namespace {

int64_t ReadRate(const char* name) {
  const std::optional<std::string> text = EnvVar(name);
  if (!text || text->empty()) return 0;
  ParsedRate rate = ParseRate(*text);
  if (!rate.error.empty()) {
    DefaultLogger().Error("Failed to parse environment variable as integer", {"envVar", name, "error", rate.error});
  }
  return rate.value;
}

}  // namespace

ParsedRate ParseRate(std::string_view text) {
  ParsedRate rate;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The syntax is settled before ParseInt64 runs, so a failure there can be reported as out of
  // range. A lone "+" leaves no digits and is a syntax error.
  bool syntax_ok = !digits.empty();
  for (char c : digits) syntax_ok = syntax_ok && c >= '0' && c <= '9';
  if (!syntax_ok) {
    rate.error = StrCat("strconv.Atoi: parsing ", GoQuote(text), ": invalid syntax");
    return rate;
  }
  long long value = 0;
  if (ParseInt64(text, value)) {
    rate.value = value;
    return rate;
  }
  rate.value = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  rate.error = StrCat("strconv.Atoi: parsing ", GoQuote(text), ": value out of range");
  return rate;
}

std::optional<ProfilingConfig> ReadProfilingConfig(std::string_view plugin_id) {
  bool enabled = false;
  if (std::optional<std::string> older = EnvVar("GF_PLUGINS_PROFILER")) {
    DefaultLogger().Warn(
        "Use of GF_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the future. Please "
        "use GF_PLUGIN_PROFILING_ENABLED instead.");
    enabled = *older == plugin_id;
  } else {
    enabled = EnvVar("GF_PLUGIN_PROFILING_ENABLED") == "true";
  }

  ProfilingConfig config;
  if (std::optional<std::string> older = EnvVar("GF_PLUGINS_PROFILER_PORT")) {
    DefaultLogger().Warn(
        "Use of GF_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported in the future. "
        "Please use GF_PLUGIN_PROFILING_PORT instead.");
    config.port = *older;
  } else if (std::optional<std::string> port = EnvVar("GF_PLUGIN_PROFILING_PORT")) {
    config.port = *port;
  }
  // This return follows the port lookup, so the older port variable draws its warning even when
  // profiling is off.
  if (!enabled) return std::nullopt;

  config.block_rate = ReadRate("GF_PLUGIN_PROFILING_BLOCK_RATE");
  config.mutex_rate = ReadRate("GF_PLUGIN_PROFILING_MUTEX_RATE");
  return config;
}

}  // namespace quarnix::profiling
