#include "frames/testing/arrow_oracle.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

extern char** environ;

namespace quarnix {

std::string RunArrowOracle(const std::string& file) {
  const char* source = std::getenv("QUARNIX_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "QUARNIX_SOURCE_DIR is not set (ctest sets it)";
    return "";
  }
  char path[] = "/tmp/quarnix-arrow-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return "";
  }
  const bool written = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
  close(fd);
  std::string output;
  int out[2];
  if (written && pipe(out) == 0) {
    const std::string script = std::string(source) + "/tests/oracle/read-arrow.mjs";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), path, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = -1;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the oracle failed (status " << status << "): " << output;
      output.clear();
    }
  } else {
    ADD_FAILURE() << "could not hand the file to the oracle";
  }
  unlink(path);
  return output;
}

}  // namespace quarnix
