// ProcessProbe reads what a benchmark needs to know about another process
// from the kernel: its CPU time, its minor page faults, its resident memory
// and the high-water mark of that, which it can also reset.
//
//   CPU time      the process's CPU-time clock (clock_getcpuclockid): user
//                 and system time of all its threads, ended ones included,
//                 which is what utime + stime of /proc/PID/stat count, at
//                 nanosecond rather than clock-tick resolution
//   minor faults  minflt of /proc/PID/stat (first touches of pages)
//   resident      VmRSS and VmHWM of /proc/PID/status
//   reset         "5" written to /proc/PID/clear_refs sets VmHWM back to
//                 the current VmRSS
//
// Thread-compatible: one thread uses a probe at a time.
#ifndef QUARNIX_BENCH_PROCESS_PROBE_H_
#define QUARNIX_BENCH_PROCESS_PROBE_H_

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "base/result.h"

namespace quarnix {

struct ProcessSample {
  double cpu_seconds = 0;
  int64_t minor_faults = 0;
  int64_t resident_bytes = 0;
  int64_t peak_resident_bytes = 0;  // since the start or the last ResetPeak
};

class ProcessProbe {
 public:
  static Result<ProcessProbe> Open(pid_t pid);

  Result<ProcessSample> Sample() const;
  double CpuSeconds() const;
  Error ResetPeak() const;

  // Waits until the process has used less than `quiet` of CPU time over
  // `window` (its threads have finished what they were doing), at most
  // `limit`; false when it did not settle in time.
  bool Settle(std::chrono::milliseconds window, std::chrono::microseconds quiet, std::chrono::milliseconds limit) const;

 private:
  ProcessProbe(pid_t pid, clockid_t clock) : pid_(pid), clock_(clock) {}

  pid_t pid_;
  clockid_t clock_;
};

}  // namespace quarnix

#endif  // QUARNIX_BENCH_PROCESS_PROBE_H_
