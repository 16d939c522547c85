// Metrics of the process itself, read when metrics are gathered.
//
// The process metrics are the standard Prometheus ones, read from /proc:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes, process_start_time_seconds,
// process_network_receive_bytes_total and
// process_network_transmit_bytes_total. A value that cannot be read (a
// /proc file missing in a sandbox, say) is left out of that collection
// rather than failing the whole gathering.
//
// The runtime metrics describe this program under the prefix
// "quarnix_runtime_": threads, heap bytes in use and mapped, and a build
// information gauge with the version and compiler as labels.
//
// The parsing helpers are pure functions; the collectors are thread-safe.
#ifndef QUARNIX_DIAGNOSTICS_PROCESS_METRICS_H_
#define QUARNIX_DIAGNOSTICS_PROCESS_METRICS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "diagnostics/metrics.h"

namespace quarnix {

void AddProcessMetrics(MetricRegistry& registry);
void AddRuntimeMetrics(MetricRegistry& registry);

// The fields of /proc/<pid>/stat that the process metrics use.
struct ProcStat {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t start_ticks = 0;  // since boot
  uint64_t vsize_bytes = 0;
  int64_t rss_pages = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The sums of received and transmitted bytes over all interfaces in the
// text of /proc/<pid>/net/dev.
struct NetDevTotals {
  uint64_t receive_bytes = 0;
  uint64_t transmit_bytes = 0;
};
std::optional<NetDevTotals> ParseNetDev(std::string_view text);

// The "btime" of /proc/stat: the boot time in seconds since the epoch.
std::optional<uint64_t> ParseBootTime(std::string_view proc_stat_text);

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_PROCESS_METRICS_H_
