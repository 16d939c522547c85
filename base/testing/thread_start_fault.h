// FailThreadStarts: for tests of what code does when the system has no
// thread to give (base/thread.h). While one lives, starts of threads with
// the given name fail, after the first `allowed` of them; other names start
// as usual.
//
// One at a time per process. Thread-safe: starts may race with the test.
#ifndef QUARNIX_BASE_TESTING_THREAD_START_FAULT_H_
#define QUARNIX_BASE_TESTING_THREAD_START_FAULT_H_

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "base/thread.h"

namespace quarnix::testing {

class FailThreadStarts final : public ThreadStartFault {
 public:
  explicit FailThreadStarts(std::string name, int allowed = 0) : name_(std::move(name)), allowed_(allowed) {
    SetThreadStartFaultForTesting(this);
  }
  ~FailThreadStarts() override { SetThreadStartFaultForTesting(nullptr); }
  FailThreadStarts(const FailThreadStarts&) = delete;
  FailThreadStarts& operator=(const FailThreadStarts&) = delete;

  bool Fails(std::string_view name) override {
    if (name != name_) return false;
    if (allowed_.fetch_sub(1) > 0) return false;
    ++refused_;
    return true;
  }

  // How many starts were refused so far.
  int refused() const { return refused_.load(); }

 private:
  const std::string name_;
  std::atomic<int> allowed_;
  std::atomic<int> refused_{0};
};

}  // namespace quarnix::testing

#endif  // QUARNIX_BASE_TESTING_THREAD_START_FAULT_H_
