// The log lines of the libraries we link become our records. libprotobuf
// and gRPC would write their own lines raw to file descriptor 2, which is
// the stdio relay once serving has begun: into the host's log unstructured,
// and, when nobody reads the relay, blocking the library's thread (a gRPC
// thread that parses a request) in a write to a full pipe. RouteLibraryLogs
// installs handlers of ours in both libraries instead; each line becomes a
// record of the default logger with "@module" naming the library
// ("libprotobuf" or "grpc"), "@caller" its source file and line, and the
// level of the line (gRPC: debug, info, error; libprotobuf: info, warn,
// error, and error for a fatal line, after which libprotobuf ends the
// process).
//
// A host that sends malformed requests in a loop makes the libraries
// complain once per request, so each library writes at most
// kLibraryRecordsPerSecond records a second. The lines past that are
// counted, and the library's next record is preceded by one warning,
// "library log lines dropped", with the count in "dropped".
//
// gRPC writes only lines of its verbosity (GRPC_VERBOSITY, errors unless
// the environment says otherwise) and libprotobuf's fatal lines are never
// dropped.
//
// Thread-safety: RouteLibraryLogs is called once, by main, before any
// thread starts; the handlers run on any thread. LineBudget is thread-safe.
#ifndef QUARNIX_DIAGNOSTICS_LIBRARY_LOG_H_
#define QUARNIX_DIAGNOSTICS_LIBRARY_LOG_H_

#include <chrono>
#include <cstdint>

#include "base/mutex.h"

namespace quarnix {

inline constexpr int kLibraryRecordsPerSecond = 20;

// Installs the log handlers of libprotobuf and gRPC.
void RouteLibraryLogs();

// How many lines of one library may become records: `per_second` in each
// second of the steady clock.
class LineBudget {
 public:
  explicit LineBudget(int per_second) : per_second_(per_second) {}

  struct Grant {
    bool write = false;  // the line becomes a record
    // With `write`: the lines dropped since the last record, to be reported.
    uint64_t dropped_before = 0;
  };
  // Spends one line at `now`.
  Grant Take(std::chrono::steady_clock::time_point now);

 private:
  const int per_second_;
  Mutex mu_;
  int64_t second_ GUARDED_BY(mu_) = -1;   // the second being counted
  int used_ GUARDED_BY(mu_) = 0;          // records written in it
  uint64_t dropped_ GUARDED_BY(mu_) = 0;  // lines dropped since the last record
};

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_LIBRARY_LOG_H_
