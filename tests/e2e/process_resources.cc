/*
 * Reads a process's threads, descriptors and resident memory from /proc. ResourcesOf takes the
 * readings one after another, so a process that is busy may change between them. A failed reading
 * shows as an empty map, -1 descriptors or 0 bytes, not as an error.
 */
#include "tests/e2e/process_resources.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "base/file.h"

namespace quarnix::e2e {
namespace {

std::string ProcPath(pid_t pid, const std::string& rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

}  // namespace

std::map<std::string, int> ThreadsByName(pid_t pid) {
  std::map<std::string, int> names;
  const std::string tasks = ProcPath(pid, "task");
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by thread ID.
    if (entry->d_name[0] == '.') continue;
    Result<std::string> name = ReadFile(tasks + "/" + entry->d_name + "/comm");
    if (!name.ok()) continue;  // the thread ended meanwhile
    std::string text = std::move(name).value();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Threads of the same name add up in one entry.
    ++names[text];
  }
  ::closedir(dir);
  return names;
}

int ThreadCount(const std::map<std::string, int>& names) {
  int count = 0;
  for (const auto& [name, n] : names) count += n;
  return count;
}

int DescriptorCount(pid_t pid) {
  const std::filesystem::path fds = ProcPath(pid, "fd");
  std::error_code error;
  const std::filesystem::directory_iterator entries(fds, error);
  // The error is tested first, since a failed iterator equals the end and would count as 0
  // descriptors.
  return error ? -1 : static_cast<int>(std::distance(begin(entries), end(entries)));
}

std::string Resources::Describe() const {
  std::ostringstream out;
  out << threads << " threads (";
  bool first = true;
  for (const auto& [name, n] : threads_by_name) {
    out << (first ? "" : " ") << name << " x" << n;
    first = false;
  }
  char resident[32];
  // Divides by 1,048,576, so 15,728,640 bytes print as 15.0.
  std::snprintf(resident, sizeof resident, "%.1f", static_cast<double>(resident_bytes) / (1 << 20));
  out << "), " << descriptors << " descriptors, " << resident << " MiB resident";
  return out.str();
}

Resources ResourcesOf(pid_t pid) {
  Resources r;
  r.threads_by_name = ThreadsByName(pid);
  r.threads = ThreadCount(r.threads_by_name);
  r.descriptors = DescriptorCount(pid);
  Result<std::string> status = ReadFile(ProcPath(pid, "status"));
  if (status.ok()) {
    // The leading line feed ties the match to the start of a line.
    const size_t at = status->find("\nVmRSS:");
    // The searched text is 7 characters long; atoll skips the blanks after it and stops before the
    // unit. The kernel's kB is 1024 bytes, so 100 kB becomes 102,400.
    if (at != std::string::npos) r.resident_bytes = std::atoll(status->c_str() + at + 7) * 1024;
  }
  return r;
}

}  // namespace quarnix::e2e
