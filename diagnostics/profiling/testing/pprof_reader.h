// An independent reader of our profiles for the tests: Go's pprof tool
// (`go tool pprof`, from Debian's golang-go), run on a profile's bytes.
//
// Thread-safety: ReadWithPprof may be called from any thread.
#ifndef QUARNIX_DIAGNOSTICS_PROFILING_TESTING_PPROF_READER_H_
#define QUARNIX_DIAGNOSTICS_PROFILING_TESTING_PPROF_READER_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarnix::profiling::testing {

// What `go tool pprof <options> <file holding profile>` writes on its
// standard output; an error naming its standard error when it fails.
Result<std::string> ReadWithPprof(const std::vector<std::string>& options, std::string_view profile);

}  // namespace quarnix::profiling::testing

#endif  // QUARNIX_DIAGNOSTICS_PROFILING_TESTING_PPROF_READER_H_
