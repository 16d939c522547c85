// Test support: runs one of the independent decoders under tests/ (Node.js
// scripts with npm packages from a committed lock file) on bytes that our
// code wrote, and returns what the decoder printed.
#ifndef QUARNIX_BASE_TESTING_NODE_ORACLE_H_
#define QUARNIX_BASE_TESTING_NODE_ORACLE_H_

#include <string>
#include <string_view>

namespace quarnix::testing {

// Runs `node <source dir>/<script> <file holding bytes>` and returns its
// standard output, or the empty text after recording a test failure (no
// QUARNIX_SOURCE_DIR, no node, a failing run). QUARNIX_SOURCE_DIR is set
// by ctest; node runs without a shell, bounded by five minutes.
std::string RunNodeOracle(std::string_view script, std::string_view bytes);

}  // namespace quarnix::testing

#endif  // QUARNIX_BASE_TESTING_NODE_ORACLE_H_
