// The per-call guard: an exception that escapes a call's handler ends only
// that call. The host receives status 2 (UNKNOWN) with "panic triggered: "
// and the exception's description, and the error record "panic triggered" is
// written with "error" (the description) and "stack" (the stack of the
// catching thread, one frame per line); the process keeps serving.
//
// Thread-safe.
#ifndef QUARNIX_HOST_PANIC_GUARD_H_
#define QUARNIX_HOST_PANIC_GUARD_H_

#include <grpcpp/support/status.h>

#include <functional>
#include <string>

namespace quarnix {

// Runs `body` and returns its status, or the status of a caught exception.
grpc::Status RunGuarded(const std::function<grpc::Status()>& body);

// The current thread's call stack as text, one frame per line, innermost
// first, without the frames of this function.
std::string StackTrace();

}  // namespace quarnix

#endif  // QUARNIX_HOST_PANIC_GUARD_H_
