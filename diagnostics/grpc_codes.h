// The names of gRPC status codes, as the RPC metrics label them and the
// trace pipeline's error reports print them.
// Pure and thread-safe.
#ifndef QUARNIX_DIAGNOSTICS_GRPC_CODES_H_
#define QUARNIX_DIAGNOSTICS_GRPC_CODES_H_

#include <string>

namespace quarnix {

// "OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", ... ;
// "Code(N)" for numbers outside 0 to 16.
std::string GrpcCodeName(int code);

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_GRPC_CODES_H_
