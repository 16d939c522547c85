/*
 * Drives InitExecutablePath with the variable set, unset and empty, and checks the resulting path,
 * the environment and the thread's name. The cases share one process, so their order matters: the
 * later ones also prove that an earlier path is forgotten.
 */
#include "pkg/main/executable_path.h"

#include <sys/prctl.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace quarnix {
namespace {

std::string ThreadName() {
  // PR_GET_NAME fills up to 16 bytes, the terminating zero included.
  char name[16] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

TEST(ExecutablePath, TheLaunchersPathIsTakenOutOfTheEnvironment) {
  // InitExecutablePath renames this thread, so the old name is kept to be put back.
  const std::string own_name = ThreadName();
  ::setenv(kExecutablePathVariable, "/plugins/quarnix-datasource/gpx_quarnix-datasource_linux_amd64", 1);
  InitExecutablePath();
  EXPECT_EQ(std::getenv(kExecutablePathVariable), nullptr);
  Result<std::string> path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, "/plugins/quarnix-datasource/gpx_quarnix-datasource_linux_amd64");
  // The name the kernel keeps: the file's name, cut to 15 bytes.
  EXPECT_EQ(ThreadName(), "gpx_quarnix-dat");
  ::prctl(PR_SET_NAME, own_name.c_str(), 0, 0, 0);

  // Without the variable (or with it empty): the running file.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value != nullptr) ::setenv(kExecutablePathVariable, value, 1);
    InitExecutablePath();
    EXPECT_EQ(std::getenv(kExecutablePathVariable), nullptr);
    path = ExecutablePath();
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(path->substr(path->rfind('/') + 1), "main_test");
  }
}

}  // namespace
}  // namespace quarnix
