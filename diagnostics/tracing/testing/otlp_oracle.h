// Test support: the independent OTLP decoder (Node.js with the protobufjs
// code of the OpenTelemetry JavaScript packages, tests/otlp-oracle) run on
// the bytes of one ExportTraceServiceRequest.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_TESTING_OTLP_ORACLE_H_
#define QUARNIX_DIAGNOSTICS_TRACING_TESTING_OTLP_ORACLE_H_

#include <string>

#include "base/testing/node_oracle.h"

namespace quarnix::tracing::testing {

// The decoder's JSON reading of `request` (see decode-otlp.mjs), or the
// empty text after recording a test failure.
inline std::string RunOtlpOracle(const std::string& request) {
  return quarnix::testing::RunNodeOracle("tests/otlp-oracle/decode-otlp.mjs", request);
}

}  // namespace quarnix::tracing::testing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_TESTING_OTLP_ORACLE_H_
