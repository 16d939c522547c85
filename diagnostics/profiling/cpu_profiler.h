// The CPU profiler: while a recording runs, the process's CPU-time timer
// (setitimer ITIMER_PROF) sends SIGPROF about 100 times per CPU-second; the
// thread that was running takes the signal, and the handler copies its
// stack and, when a sampled local root span is active on it
// (tracing/active_span.h), that span's ID and a bounded copy of its name
// into a fixed ring of slots. The recording's thread drains the ring every
// 20 ms and counts equal samples; Stop writes the profile.
//
// The handler is installed at every start, before the timer is armed; when
// it cannot be, the recording does not start. It takes no lock and does not
// allocate: it claims a slot with one atomic exchange, and a full ring drops
// the sample (counted). Slots live in static storage; the handler stays
// installed after a recording, and does nothing between recordings.
//
// Thread-safety: one recording at a time, process-wide; a second one fails.
#ifndef QUARNIX_DIAGNOSTICS_PROFILING_CPU_PROFILER_H_
#define QUARNIX_DIAGNOSTICS_PROFILING_CPU_PROFILER_H_

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace quarnix::profiling {

inline constexpr int kCpuSamplesPerSecond = 100;

// A CPU profile being recorded: from Start to Stop, with a thread of its
// own ("cpu-profile") that drains the ring every 20 ms.
class CpuProfileRecording {
 public:
  // Installs the SIGPROF handler, then starts the timer. Errors:
  //   cpu profiling already in use
  //   cannot install the SIGPROF handler: sigaction: <why>
  //   cannot start thread cpu-profile: <why>
  //   setitimer: <why>
  static Result<std::unique_ptr<CpuProfileRecording>> Start();
  // Stops, if Stop has not.
  ~CpuProfileRecording();
  CpuProfileRecording(const CpuProfileRecording&) = delete;
  CpuProfileRecording& operator=(const CpuProfileRecording&) = delete;

  // Stops the timer and returns the profile (pprof, gzipped).
  std::string Stop();

 private:
  struct State;
  explicit CpuProfileRecording(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Records for `length` and returns the profile; the errors of Start.
Result<std::string> RecordCpuProfile(std::chrono::nanoseconds length);

// For tests: what installs the SIGPROF handler, in place of
// InstallStackSignalHandler (base/stack_trace.h), so that a test can make it
// fail; nullptr puts that back. Not while a recording starts.
using SignalHandlerInstaller = Error (*)(int signo, void (*handler)(int, siginfo_t*, void*));
void SetSignalHandlerInstallerForTesting(SignalHandlerInstaller installer);

}  // namespace quarnix::profiling

#endif  // QUARNIX_DIAGNOSTICS_PROFILING_CPU_PROFILER_H_
