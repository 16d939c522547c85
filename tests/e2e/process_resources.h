// What a running process holds, read from /proc: its threads by name, its
// open descriptors and its resident memory. For tests that check that a
// process returns to what it held before a load.
//
// Thread-safe: plain functions of their arguments.
#ifndef QUARNIX_TESTS_E2E_PROCESS_RESOURCES_H_
#define QUARNIX_TESTS_E2E_PROCESS_RESOURCES_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace quarnix::e2e {

// The threads of process `pid`, counted by name; empty when it is gone.
std::map<std::string, int> ThreadsByName(pid_t pid);

// The sum of the counts.
int ThreadCount(const std::map<std::string, int>& names);

// The open descriptors of `pid`, or -1 when they cannot be listed.
int DescriptorCount(pid_t pid);

struct Resources {
  int threads = 0;
  int descriptors = 0;
  int64_t resident_bytes = 0;  // VmRSS
  std::map<std::string, int> threads_by_name;

  // "12 threads (grpc x3 ...), 9 descriptors, 14.2 MiB resident"
  std::string Describe() const;
};

// Everything above, read now.
Resources ResourcesOf(pid_t pid);

}  // namespace quarnix::e2e

#endif  // QUARNIX_TESTS_E2E_PROCESS_RESOURCES_H_
