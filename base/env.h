// The process's environment variables.
//
// Thread-safety: as getenv; the process does not change its environment
// while serving.
#ifndef QUARNIX_BASE_ENV_H_
#define QUARNIX_BASE_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace quarnix {

// The variable's value, set to empty or not; nullopt when it is not set.
inline std::optional<std::string> EnvVar(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The variable's value; empty when it is not set.
inline std::string EnvOrEmpty(const char* name) { return EnvVar(name).value_or(""); }

}  // namespace quarnix

#endif  // QUARNIX_BASE_ENV_H_
