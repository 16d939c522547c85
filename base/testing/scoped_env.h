// ScopedEnv: sets or unsets environment variables for the length of a scope
// and puts back what was there before, for tests of code that reads the
// environment. Not thread-safe: the environment is the process's.
#ifndef QUARNIX_BASE_TESTING_SCOPED_ENV_H_
#define QUARNIX_BASE_TESTING_SCOPED_ENV_H_

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarnix::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // `name` set to `value`, or unset with nullopt.
  ScopedEnv& Set(const std::string& name, std::optional<std::string> value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    Put(name, value);
    return *this;
  }

 private:
  static void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quarnix::testing

#endif  // QUARNIX_BASE_TESTING_SCOPED_ENV_H_
