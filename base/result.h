// Result<T> holds either a value of T or a failed Error, like absl::StatusOr.
//
// Construct from a T for success or from a non-ok Error for failure. Reading
// the value of a failed Result is a programming fault and aborts in debug
// builds. Thread-safety: like T.
#ifndef QUARNIX_BASE_RESULT_H_
#define QUARNIX_BASE_RESULT_H_

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace quarnix {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(!std::get<1>(data_).ok());
  }

  bool ok() const { return data_.index() == 0; }

  // The failure; an ok Error when the Result holds a value.
  const Error& error() const {
    static const Error kOk;
    return ok() ? kOk : std::get<1>(data_);
  }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace quarnix

#endif  // QUARNIX_BASE_RESULT_H_
