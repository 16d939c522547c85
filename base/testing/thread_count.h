// Counting this process's threads by name, for tests of code that starts and
// ends threads. Counting by name leaves out threads that the runtime (a
// sanitizer's, the RPC library's) starts of its own accord.
#ifndef QUARNIX_BASE_TESTING_THREAD_COUNT_H_
#define QUARNIX_BASE_TESTING_THREAD_COUNT_H_

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quarnix::testing {

// The threads of this process whose name (as /proc shows it, at most 15
// bytes) is `name`.
inline int ThreadsNamed(std::string_view name) {
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

}  // namespace quarnix::testing

#endif  // QUARNIX_BASE_TESTING_THREAD_COUNT_H_
