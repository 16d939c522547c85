/*
 * Turns a numeric gRPC status code into its name by table lookup, with a numbered fallback.
 */
#include "diagnostics/grpc_codes.h"

#include <array>
#include <string_view>

#include "base/strings.h"

namespace quarnix {

std::string GrpcCodeName(int code) {
  // A name's position is its code, so the order must stay: index 5 is NotFound, and 17 falls
  // through to "Code(17)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[code]);
  return StrCat("Code(", code, ")");
}

}  // namespace quarnix
