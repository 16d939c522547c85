// The profiling endpoint: an HTTP/1.1 server on every interface, without
// authentication, that answers with the process's profiles:
//
//   /debug/pprof/               an HTML index of the named profiles
//   /debug/pprof/<name>         heap, allocs, threads, block, mutex (pprof)
//   /debug/pprof/cmdline        the command line, arguments separated by NUL
//   /debug/pprof/profile        a CPU profile of ?seconds=N (default 30)
//   /debug/pprof/symbol         GET: "num_symbols: N"; POST of addresses
//                               joined by "+": one "address name" line each
//   /debug/pprof/trace          an execution trace of ?seconds=S (fractions
//                               allowed, default 1), Chrome trace-event JSON
//   /debug/pprof/delta_heap     the heap, block and mutex profiles holding
//   /debug/pprof/delta_block    only the change since the previous call of
//   /debug/pprof/delta_mutex    that path
//
// SetupProfiling switches it on from the environment (profiling_config.h)
// at start; the server then runs for the life of the process on threads of
// its own: one listener ("pprof-listen") and four request workers.
//
// Thread-safety: SetupProfiling runs once on the main thread. A
// ProfilingServer's methods may be called from any thread.
#ifndef QUARNIX_DIAGNOSTICS_PROFILING_PROFILING_H_
#define QUARNIX_DIAGNOSTICS_PROFILING_PROFILING_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarnix::profiling {

class ProfilingServer {
 public:
  // Starts listening on ":" + `port` (all interfaces; an empty port picks
  // any free one) on a thread of its own. When it cannot listen, that
  // thread writes the error record "Error Running profiler" with "error"
  // and ends.
  explicit ProfilingServer(std::string port);
  // Stops the server and joins its threads.
  ~ProfilingServer();
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  // The port it listens on, once it does; nullopt when listening failed or
  // did not happen within `limit`.
  std::optional<int> WaitListening(std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The length of a CPU profile from its ?seconds= text: whole seconds, 30
// when missing, unreadable or not positive.
std::chrono::nanoseconds CpuProfileLength(std::string_view seconds);
// The length of a trace from its ?seconds= text: fractions allowed, 1 when
// missing, unreadable or not positive.
std::chrono::nanoseconds TraceLength(std::string_view seconds);

// At start: when profiling is switched on, writes the info record
// "Profiling enabled" with "port", "blockProfileRate" and
// "mutexProfileRate", applies the rates, starts heap sampling and the
// endpoint, which then runs until the process ends.
void SetupProfiling(std::string_view plugin_id);

}  // namespace quarnix::profiling

#endif  // QUARNIX_DIAGNOSTICS_PROFILING_PROFILING_H_
