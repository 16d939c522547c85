/*
 * Measures a process from outside, through its CPU clock and its text files under /proc. Open
 * looks up the clock once, and both Sample and Settle read CPU time through it. Sample adds page
 * faults and resident memory, while ResetPeak restarts the peak that later samples report.
 */
#include "bench/process_probe.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "base/strings.h"

namespace quarnix {

namespace {

// The value of "<key>:   <n> kB" in a /proc status text, in bytes; -1 when absent.
int64_t StatusBytes(std::string_view status, std::string_view key) {
  // The leading newline ties the key to the start of a line, so a longer name ending in it cannot
  // match.
  const size_t at = status.find(StrCat("\n", key, ":"));
  if (at == std::string_view::npos) return -1;
  // Skips the newline, key and colon; strtoll then passes the blanks and stops before "kB".
  // "VmRSS:   2048 kB" gives 2097152.
  return std::strtoll(status.data() + at + key.size() + 2, nullptr, 10) * 1024;
}

}  // namespace

Result<ProcessProbe> ProcessProbe::Open(pid_t pid) {
  clockid_t clock;
  if (const int rc = clock_getcpuclockid(pid, &clock); rc != 0) return Error::FromErrno(rc, "clock_getcpuclockid");
  return ProcessProbe(pid, clock);
}

double ProcessProbe::CpuSeconds() const {
  timespec t{};
  clock_gettime(clock_, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Result<ProcessSample> ProcessProbe::Sample() const {
  ProcessSample sample;
  sample.cpu_seconds = CpuSeconds();
  const std::string proc = StrCat("/proc/", pid_);
  Result<std::string> stat = ReadFile(proc + "/stat");
  if (!stat.ok()) return stat.error();
  // The fields after the command name (which may hold blanks) start after
  // its closing parenthesis: state is field 3, minflt field 10.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return Error::New("unexpected " + proc + "/stat");
  const char* p = stat->c_str() + close + 1;
  for (int field = 3; field <= 10; ++field) {
    while (*p == ' ') ++p;
    // minflt is the eighth field after the name.
    if (field == 10) sample.minor_faults = std::strtoll(p, nullptr, 10);
    while (*p != ' ' && *p != '\0') ++p;
  }
  Result<std::string> status = ReadFile(proc + "/status");
  if (!status.ok()) return status.error();
  sample.resident_bytes = StatusBytes(*status, "VmRSS");
  sample.peak_resident_bytes = StatusBytes(*status, "VmHWM");
  if (sample.resident_bytes < 0 || sample.peak_resident_bytes < 0) {
    return Error::New("no VmRSS or VmHWM in " + proc + "/status");
  }
  return sample;
}

// Writing 5 sets the kernel's peak (VmHWM) back to the current resident size.
Error ProcessProbe::ResetPeak() const { return WriteFile(StrCat("/proc/", pid_, "/clear_refs"), "5"); }

bool ProcessProbe::Settle(std::chrono::milliseconds window, std::chrono::microseconds quiet,
                          std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  double last = CpuSeconds();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(window);
    const double now = CpuSeconds();
    if (now - last < std::chrono::duration<double>(quiet).count()) return true;
    // Each window is judged alone, so earlier load does not count. The limit is checked before
    // sleeping, so the wait can overrun it by about one window.
    last = now;
  }
  return false;
}

}  // namespace quarnix
