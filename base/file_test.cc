/*
 * Runs ReadFile and WriteFile against real files, covering content, creation mode and error
 * reports. Files made here carry the process ID in their names, so test processes running side by
 * side do not share them.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quarnix {
namespace {

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "file-test-" + std::to_string(::getpid()) + "-" + name;
}

TEST(FileTest, WrittenContentReadsBackWholeAndWriteTruncates) {
  const std::string path = TempPath("content");
  // With a read buffer of 16384 bytes this takes at least seven reads, as six full ones give
  // 98304.
  std::string big(100000, 'x');
  big[54321] = '\0';  // bytes, not text
  // Each content is shorter than the one before, so bytes left by a missing truncation would show.
  for (const std::string& content : {big, std::string("short"), std::string()}) {
    ASSERT_TRUE(WriteFile(path, content).ok());
    Result<std::string> read = ReadFile(path);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, content);
  }
  ::unlink(path.c_str());
}

TEST(FileTest, NewFilesGetTheModeLessTheUmask) {
  // The mode counts only when a file is created, so a leftover must go first.
  const std::string path = TempPath("mode");
  ::unlink(path.c_str());
  ASSERT_TRUE(WriteFile(path, "secret", 0600).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(path.c_str());
}

TEST(FileTest, FilesOfUnknownSizeAreReadToTheirEnd) {
  Result<std::string> status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_NE(status->find("\nThreads:"), std::string::npos);
}

TEST(FileTest, FailuresNameTheStepAndThePathAndKeepErrno) {
  struct Case {
    Error error;
    std::string message;
    int errnum;
  };
  const std::string dir = testing::TempDir();
  // A directory opens for reading and fails at the read step, but opening it for writing is
  // refused at once.
  const Case cases[] = {
      {ReadFile("/nonexistent/x").error(), "open /nonexistent/x: No such file or directory", ENOENT},
      {ReadFile(dir).error(), "read " + dir + ": Is a directory", EISDIR},
      {WriteFile("/nonexistent/x", "a"), "open /nonexistent/x: No such file or directory", ENOENT},
      {WriteFile(dir, "a"), "open " + dir + ": Is a directory", EISDIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.Errno(), c.errnum) << c.message;
  }
}

}  // namespace
}  // namespace quarnix
