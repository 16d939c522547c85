/*
 * Reads figures about the running process from /proc and C library calls and turns them into
 * metric families. AddProcessMetrics and AddRuntimeMetrics only register a collector; the reading
 * happens when the registry calls it, and nothing is cached between calls. Text from /proc passes
 * through small parsers that return an empty optional for input they do not understand, and a
 * collector then omits the values that depend on it. Both collectors append to the vector they are
 * given and report success.
 */
#include "diagnostics/process_metrics.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/version.h"

namespace quarnix {

namespace {

// Splits at runs of blanks and tabs.
std::vector<std::string_view> Fields(std::string_view s) {
  // The results are views into s, so the text behind it must outlive them. A line feed is not a
  // separator and stays attached to its field, so callers cut it off first.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the text; the check keeps an empty field from
    // being added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Succeeds only if the whole field is a number that fits T: "12x" stops early, and an empty field
// or an overflow sets an error code. from_chars skips no blanks and accepts no plus sign.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A limit as a gauge value; "unlimited" is the largest 64-bit value.
double LimitValue(rlim_t limit) { return limit == RLIM_INFINITY ? 18446744073709551615.0 : static_cast<double>(limit); }

// Adds a family with one series and no labels, the form used for all values here except the build
// information.
void AddValue(std::vector<MetricFamilyData>& out, std::string name, std::string help, MetricType type, double value) {
  MetricFamilyData f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.series.emplace_back();
  f.series.back().value = value;
  out.push_back(std::move(f));
}

std::optional<int64_t> CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips the "." and ".." entries. The descriptor that opendir itself holds is counted: with 0,
    // 1 and 2 open the result is 4.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

Error CollectProcess(std::vector<MetricFamilyData>& out) {
  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::optional<ProcStat> stat;
  if (Result<std::string> text = ReadFile("/proc/self/stat"); text.ok()) stat = ParseProcStat(*text);
  // sysconf returns -1 on failure, and the test for a positive tick rate keeps that out of the
  // divisions below.
  if (stat.has_value() && ticks_per_second > 0) {
    // At 100 ticks per second, 250 user and 50 system ticks give 3 seconds.
    AddValue(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::kCounter,
             static_cast<double>(stat->utime_ticks + stat->stime_ticks) / ticks_per_second);
    AddValue(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
             static_cast<double>(stat->vsize_bytes));
    AddValue(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
             static_cast<double>(stat->rss_pages) * page_size);
    std::optional<uint64_t> boot;
    if (Result<std::string> text = ReadFile("/proc/stat"); text.ok()) boot = ParseBootTime(*text);
    if (boot.has_value()) {
      // The kernel gives the start in ticks since boot, so the boot time is added. With a boot
      // time of 1737600000 and 98765 ticks at 100 per second, the result is 1737600987.65.
      AddValue(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
               MetricType::kGauge,
               static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks_per_second);
    }
  }
  if (auto fds = CountOpenFds()) {
    AddValue(out, "process_open_fds", "Number of open file descriptors.", MetricType::kGauge,
             static_cast<double>(*fds));
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // rlim_cur is the soft limit, the one in force for the process, not the ceiling to which it
    // may be raised.
    AddValue(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
             LimitValue(limit.rlim_cur));
  }
  if (getrlimit(RLIMIT_AS, &limit) == 0) {
    AddValue(out, "process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
             MetricType::kGauge, LimitValue(limit.rlim_cur));
  }
  std::optional<NetDevTotals> net;
  if (Result<std::string> text = ReadFile("/proc/self/net/dev"); text.ok()) net = ParseNetDev(*text);
  if (net.has_value()) {
    AddValue(out, "process_network_receive_bytes_total", "Number of bytes received by the process over the network.",
             MetricType::kCounter, static_cast<double>(net->receive_bytes));
    AddValue(out, "process_network_transmit_bytes_total", "Number of bytes sent by the process over the network.",
             MetricType::kCounter, static_cast<double>(net->transmit_bytes));
  }
  return Error();
}

std::optional<int64_t> ThreadCount() {
  Result<std::string> text = ReadFile("/proc/self/status");
  if (!text.ok()) return std::nullopt;
  // The leading line feed ties the match to the start of a line. The pattern is 9 characters long,
  // which is why the value is read from at + 9, and the search for the line's end starts at at + 1
  // to pass over the matched line feed.
  const size_t at = text->find("\nThreads:");
  if (at == std::string::npos) return std::nullopt;
  const size_t end = text->find('\n', at + 1);
  auto fields = Fields(std::string_view(*text).substr(at + 9, end - (at + 9)));
  int64_t n;
  if (fields.size() != 1 || !ParseNumber(fields[0], n)) return std::nullopt;
  return n;
}

Error CollectRuntime(std::vector<MetricFamilyData>& out) {
  if (auto threads = ThreadCount()) {
    AddValue(out, "quarnix_runtime_threads", "Number of operating-system threads of the process.", MetricType::kGauge,
             static_cast<double>(*threads));
  }
  const struct mallinfo2 heap = mallinfo2();
  // Blocks that malloc maps separately (hblkhd) lie outside the arena figures, so they are added
  // both to the bytes in use and to the bytes mapped.
  AddValue(out, "quarnix_runtime_heap_inuse_bytes", "Bytes of heap memory in allocated blocks.", MetricType::kGauge,
           static_cast<double>(heap.uordblks + heap.hblkhd));
  AddValue(out, "quarnix_runtime_heap_mapped_bytes", "Bytes of memory obtained from the system for the heap.",
           MetricType::kGauge, static_cast<double>(heap.arena + heap.hblkhd));
  MetricFamilyData build;
  build.name = "quarnix_runtime_build_info";
  build.help = "Always 1; the labels name the plugin version and the compiler that built it.";
  build.type = MetricType::kGauge;
  build.label_names = {"compiler", "version"};
  build.series.emplace_back();
  // The values must stand in the order of label_names: compiler first, then version.
  build.series.back().label_values = {std::string("g++ ") + __VERSION__, std::string(kPluginVersion)};
  build.series.back().value = 1;
  out.push_back(std::move(build));
  return Error();
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The command name in parentheses may itself hold blanks and parentheses;
  // the fields after the last ')' start with the state (field 3).
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Without this the line feed would stick to the last field, and a text that ends with the
  // resident pages would fail to parse.
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  const auto f = Fields(rest);
  // The list starts at field 3, so field n has index n - 3: user time, field 14, is f[11], and the
  // resident pages, field 24, are f[21], which requires 22 entries.
  if (f.size() < 22) return std::nullopt;
  ProcStat s;
  if (!ParseNumber(f[11], s.utime_ticks) || !ParseNumber(f[12], s.stime_ticks) || !ParseNumber(f[19], s.start_ticks) ||
      !ParseNumber(f[20], s.vsize_bytes) || !ParseNumber(f[21], s.rss_pages)) {
    return std::nullopt;
  }
  return s;
}

std::optional<NetDevTotals> ParseNetDev(std::string_view text) {
  NetDevTotals totals;
  size_t start = 0;
  int line_number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // For a last line without a line feed, end is the text size, so start moves past it and the
    // loop ends.
    start = end + 1;
    if (++line_number <= 2) continue;  // two header lines
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto f = Fields(line.substr(colon + 1));
    uint64_t rx, tx;
    // Eight receive columns come before the transmit ones, so the sent bytes are at index 8. One
    // malformed line discards the whole result, since a partial sum would look like a counter
    // going backwards.
    if (f.size() < 16 || !ParseNumber(f[0], rx) || !ParseNumber(f[8], tx)) return std::nullopt;
    totals.receive_bytes += rx;
    totals.transmit_bytes += tx;
  }
  // Headers without any interface are valid and give totals of zero.
  if (line_number < 2) return std::nullopt;
  return totals;
}

std::optional<uint64_t> ParseBootTime(std::string_view proc_stat_text) {
  size_t at = proc_stat_text.starts_with("btime ") ? 0 : proc_stat_text.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  // A match further into the text begins at the line feed before "btime", so step over it;
  // otherwise the search for the line's end would stop at once.
  if (at > 0) ++at;
  const size_t end = proc_stat_text.find('\n', at);
  const auto f = Fields(proc_stat_text.substr(at, end == std::string_view::npos ? end : end - at));
  uint64_t v;
  if (f.size() != 2 || !ParseNumber(f[1], v)) return std::nullopt;
  return v;
}

// Add it once per registry: a second collector would deliver the same family names again, and a
// repeated name makes gathering fail.
void AddProcessMetrics(MetricRegistry& registry) { registry.AddCollector(CollectProcess); }

void AddRuntimeMetrics(MetricRegistry& registry) { registry.AddCollector(CollectRuntime); }

}  // namespace quarnix
