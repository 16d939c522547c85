// The profiling configuration, read once from the environment at start.
//
//   GF_PLUGINS_PROFILER              older switch: when set, profiling is on
//                                    exactly when it equals the plugin ID
//                                    (with a deprecation warning record)
//   GF_PLUGIN_PROFILING_ENABLED      consulted only when the older switch is
//                                    unset: on when exactly "true"
//   GF_PLUGINS_PROFILER_PORT         older port variable: when set, even
//                                    empty, it wins (with a warning record)
//   GF_PLUGIN_PROFILING_PORT         the port, default "6060"
//   GF_PLUGIN_PROFILING_BLOCK_RATE   blocking profile: one event per that
//                                    many nanoseconds blocked (0: off)
//   GF_PLUGIN_PROFILING_MUTEX_RATE   lock contention: one in that many
//                                    contention events (0: off)
// A rate that is set, non-empty and not a decimal integer gives the error
// record "Failed to parse environment variable as integer" with "envVar" and
// "error"; no number gives 0, an integer out of range the nearest int64.
//
// Thread-safety: reads the environment; call at start-up.
#ifndef QUARNIX_DIAGNOSTICS_PROFILING_PROFILING_CONFIG_H_
#define QUARNIX_DIAGNOSTICS_PROFILING_PROFILING_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarnix::profiling {

struct ProfilingConfig {
  std::string port = "6060";
  int64_t block_rate = 0;
  int64_t mutex_rate = 0;
};

// The configuration when profiling is switched on; nullopt when it is off.
// Writes the records above through the default logger.
std::optional<ProfilingConfig> ReadProfilingConfig(std::string_view plugin_id);

// A rate as Go's strconv.Atoi reads it: the value, and the error text
// (`strconv.Atoi: parsing "<text>": invalid syntax` or `... value out of
// range`) when there is one; the value is then 0 or the nearest int64.
struct ParsedRate {
  int64_t value = 0;
  std::string error;
};
ParsedRate ParseRate(std::string_view text);

}  // namespace quarnix::profiling

#endif  // QUARNIX_DIAGNOSTICS_PROFILING_PROFILING_CONFIG_H_
