// Test support: the independent Arrow reader (Node.js with the apache-arrow
// package, tests/oracle/read-arrow.mjs) run on one of our Arrow IPC files.
#ifndef QUARNIX_FRAMES_TESTING_ARROW_ORACLE_H_
#define QUARNIX_FRAMES_TESTING_ARROW_ORACLE_H_

#include <string>

namespace quarnix {

// The oracle's JSON reading of `file` (schema, metadata, types and values),
// or the empty text after recording a test failure. Finds the oracle through
// QUARNIX_SOURCE_DIR, which ctest sets; runs node without a shell.
std::string RunArrowOracle(const std::string& file);

}  // namespace quarnix

#endif  // QUARNIX_FRAMES_TESTING_ARROW_ORACLE_H_
