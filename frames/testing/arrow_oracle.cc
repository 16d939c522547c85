/*
 * Passes the file's bytes to the shared Node runner with the Arrow script.
 */
#include "frames/testing/arrow_oracle.h"

#include "base/testing/node_oracle.h"

namespace quarnix {

std::string RunArrowOracle(const std::string& file) {
  return testing::RunNodeOracle("tests/oracle/read-arrow.mjs", file);
}

}  // namespace quarnix
