// Error is the failure value of every fallible operation in the plugin.
//
// An Error is either "ok" (no failure, the default) or carries a message, an
// optional wrapped cause and a set of classification flags. Messages are
// built where a failure is understood and wrapped once per layer that adds
// meaning (the %w of the messages we log and send): the outer message usually
// ends with the cause's message, and the cause stays reachable for
// classification.
//
// Classification questions come in two forms:
//   - Is(kind) walks the whole chain of causes (the error itself first);
//   - HasOwn(kind) looks at this level only, for rules that decide per level.
//
// Errors are immutable once built and cheap to copy (one shared pointer; an ok
// Error holds none). Any number of threads may use const methods of the same
// Error concurrently.
#ifndef QUARNIX_BASE_ERROR_H_
#define QUARNIX_BASE_ERROR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarnix {

// What a caller may need to know about a failure beyond its text.
enum class ErrorKind : uint32_t {
  kTimeout = 1u << 0,            // a network or I/O time-out
  kDeadlineExceeded = 1u << 1,   // a call or task context passed its deadline
  kCancelled = 1u << 2,          // a call or task context was cancelled
  kPermissionDenied = 1u << 3,   // EACCES, EPERM or an equivalent refusal
  kConnectionRefused = 1u << 4,  // ECONNREFUSED
  kDownstream = 1u << 5,         // explicitly marked as caused by the search service
  kNetwork = 1u << 6,            // a URL, network-operation or system-call failure
};

class [[nodiscard]] Error {
 public:
  // An ok value: no failure.
  Error() = default;

  // A failure with the given message and no cause.
  static Error New(std::string message);
  // A failure whose message is `message` and whose cause is `cause`
  // (the message is taken as is; callers usually end it with the cause's text).
  static Error Wrap(std::string message, Error cause);
  // The common "%s: %w" form: prefix + ": " + cause.message(), cause wrapped.
  static Error Wrapf(std::string_view prefix, Error cause);
  // A failure carrying a gRPC status code of its own.
  static Error WithGrpcStatus(int code, std::string message);
  // A failure from a system call's errno value: message "<context>: <strerror>"
  // (or just the strerror text when context is empty), classified by errno.
  static Error FromErrno(int errnum, std::string_view context = {});

  // Returns a copy of this error with `kind` added to its own flags.
  Error Mark(ErrorKind kind) const;

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed

  // The full message text; empty for ok.
  const std::string& message() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;

  bool HasOwn(ErrorKind kind) const;
  bool Is(ErrorKind kind) const;

  // The gRPC status code carried by this error or the nearest cause, if any.
  std::optional<int> GrpcCode() const;
  // The errno value of this level, if it was made by FromErrno.
  std::optional<int> Errno() const;

  bool IsTimeout() const { return Is(ErrorKind::kTimeout); }
  bool IsDeadlineExceeded() const { return Is(ErrorKind::kDeadlineExceeded); }
  bool IsCancelled() const { return Is(ErrorKind::kCancelled); }
  bool IsPermissionDenied() const { return Is(ErrorKind::kPermissionDenied); }
  bool IsConnectionRefused() const { return Is(ErrorKind::kConnectionRefused); }

 private:
  struct Rep;  // message, cause, flags, gRPC code, errno; defined in error.cc
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

}  // namespace quarnix

#endif  // QUARNIX_BASE_ERROR_H_
