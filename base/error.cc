/*
 * Builds failures as shared records and answers questions about them by following causes. Each
 * factory fills a fresh record and hands it to an Error, which keeps it as const; a null record
 * means ok, so the accessors check for that first. A wrapped cause is itself an Error inside the
 * record, which forms the chain that Is() and GrpcCode() walk.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quarnix {

struct Error::Rep {
  std::string message;
  Error cause;
  uint32_t flags = 0;
  // -1 means that no status was given; 0 and above count as a code.
  int grpc_code = -1;
  int errnum = 0;
};

namespace {

const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}

uint32_t FlagsForErrno(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM: return static_cast<uint32_t>(ErrorKind::kPermissionDenied) | static_cast<uint32_t>(ErrorKind::kNetwork);
    case ECONNREFUSED:
      return static_cast<uint32_t>(ErrorKind::kConnectionRefused) | static_cast<uint32_t>(ErrorKind::kNetwork);
    case ETIMEDOUT: return static_cast<uint32_t>(ErrorKind::kTimeout) | static_cast<uint32_t>(ErrorKind::kNetwork);
    default: return static_cast<uint32_t>(ErrorKind::kNetwork);
  }
}

}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

Error Error::Wrapf(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += ": ";
  // The text must be copied before the cause is moved away below.
  message += cause.message();
  return Wrap(std::move(message), std::move(cause));
}

Error Error::WithGrpcStatus(int code, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->grpc_code = code;
  return Error(std::move(rep));
}

Error Error::FromErrno(int errnum, std::string_view context) {
  auto rep = std::make_shared<Rep>();
  char buf[256];
  // This form of strerror_r returns the text, which need not be in buf, so only the returned
  // pointer is used.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  if (!context.empty()) {
    rep->message.assign(context);
    rep->message += ": ";
  }
  rep->message += text;
  rep->flags = FlagsForErrno(errnum);
  rep->errnum = errnum;
  return Error(std::move(rep));
}

Error Error::Mark(ErrorKind kind) const {
  if (ok()) return *this;
  // Other holders of the old record see no change; the cause's record is shared, not cloned.
  auto rep = std::make_shared<Rep>(*rep_);
  rep->flags |= static_cast<uint32_t>(kind);
  return Error(std::move(rep));
}

const std::string& Error::message() const { return rep_ ? rep_->message : EmptyString(); }

const Error* Error::cause() const {
  if (rep_ == nullptr || rep_->cause.ok()) return nullptr;
  // The pointer leads into this error's record and is valid only while some Error holds that
  // record.
  return &rep_->cause;
}

bool Error::HasOwn(ErrorKind kind) const { return rep_ != nullptr && (rep_->flags & static_cast<uint32_t>(kind)) != 0; }

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->HasOwn(kind)) return true;
  }
  return false;
}

std::optional<int> Error::GrpcCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ != nullptr && e->rep_->grpc_code >= 0) return e->rep_->grpc_code;
  }
  return std::nullopt;
}

std::optional<int> Error::Errno() const {
  // Causes are not searched, so wrapping an errno failure hides its number here, though Is() still
  // finds its kind.
  if (rep_ == nullptr || rep_->errnum == 0) return std::nullopt;
  return rep_->errnum;
}

}  // namespace quarnix
