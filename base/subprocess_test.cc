/*
 * Runs real system programs to check how children are started, read, waited for and killed, and
 * how program names are resolved. Most tests take their options from Program, which pipes both
 * output streams, and then change single fields. The 60 s limits only keep a broken run from
 * hanging; the tests for time limits use much shorter ones. Tests that change signal settings or
 * PATH restore them before checking the results.
 */
#include "base/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"

namespace quarnix {
namespace {

using namespace std::chrono_literals;

Subprocess::Options Program(std::vector<std::string> argv) {
  Subprocess::Options options;
  options.argv = std::move(argv);
  options.stdout_to = Subprocess::Output::kPipe;
  options.stderr_to = Subprocess::Output::kPipe;
  return options;
}

TEST(RunProcessTest, RunsWithoutAShellAndCollectsWhatItWrote) {
  struct Case {
    std::string name;
    Subprocess::Options options;
    std::string out, err;
    int exit_status;
  };
  Subprocess::Options env = Program({"/usr/bin/env"});
  env.env = std::vector<std::string>{"ONLY=this"};
  Subprocess::Options dir = Program({"/bin/pwd"});
  // The root directory prints as "/" whatever the machine, so the expected output is fixed.
  dir.work_dir = "/";
  // The shell writes its two lines one after the other into the same pipe, so their order in the
  // merged output is certain.
  Subprocess::Options merged = Program({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  merged.stderr_to = Subprocess::Output::kToStdout;
  const std::vector<Case> cases = {
      {"arguments as given", Program({"/bin/echo", "a;b", "$HOME", "*"}), "a;b $HOME *\n", "", 0},
      {"both pipes", Program({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}), "out\n", "err\n", 3},
      {"standard error into standard output", merged, "out\nerr\n", "", 3},
      {"exactly the environment given", env, "ONLY=this\n", "", 0},
      {"the working directory given", dir, "/\n", "", 0},
      {"standard input is empty", Program({"/bin/cat"}), "", "", 0},
  };
  for (const Case& c : cases) {
    Result<ProcessOutput> run = RunProcess(c.options, 60s);
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.error().message();
    ASSERT_TRUE(run->status.has_value()) << c.name;
    EXPECT_EQ(DescribeWaitStatus(*run->status), "exit status " + std::to_string(c.exit_status)) << c.name;
    EXPECT_EQ(run->out, c.out) << c.name;
    EXPECT_EQ(run->err, c.err) << c.name;
  }
}

TEST(RunProcessTest, AProgramPastTheLimitIsKilledAndItsOutputKept) {
  // The exec makes sleep take over the shell's process, so the kill by PID hits the sleeping
  // program itself and leaves no grandchild behind.
  Result<ProcessOutput> run = RunProcess(Program({"/bin/sh", "-c", "echo started; exec sleep 60"}), 200ms);
  ASSERT_TRUE(run.ok()) << run.error().message();
  // A missing status is how RunProcess tells that the child was still running at the deadline.
  EXPECT_FALSE(run->status.has_value());
  EXPECT_EQ(run->out, "started\n");
}

TEST(SubprocessTest, ProgramsThatCannotRunAreStartFailures) {
  // Without an execute bit the kernel refuses the file with EACCES, even for root.
  const std::string not_executable = testing::TempDir() + "subprocess-not-executable";
  ASSERT_TRUE(WriteFile(not_executable, "#!/bin/sh\n", 0644).ok());
  ::chmod(not_executable.c_str(), 0644);
  // The program exists here, so ENOENT can come only from the change of directory; the message
  // still names the program, because failed steps in the child share one report.
  Subprocess::Options bad_dir = Program({"/bin/true"});
  bad_dir.work_dir = "/nonexistent";
  struct Case {
    Subprocess::Options options;
    std::string message;
    int errnum;
  };
  const std::vector<Case> cases = {
      {Program({"/nonexistent/program"}), "start /nonexistent/program: No such file or directory", ENOENT},
      {Program({not_executable}), "start " + not_executable + ": Permission denied", EACCES},
      {bad_dir, "start /bin/true: No such file or directory", ENOENT},
      {Program({}), "start: no program given", 0},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(c.options);
    ASSERT_FALSE(child.ok()) << c.message;
    EXPECT_EQ(child.error().message(), c.message);
    // The empty argument vector is refused before any system call, so its error has no errno and
    // compares as 0.
    EXPECT_EQ(child.error().Errno().value_or(0), c.errnum) << c.message;
  }
}

TEST(SubprocessTest, WaitIsBoundedAndKillEndsTheChild) {
  Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(Program({"/bin/sleep", "60"}));
  ASSERT_TRUE(child.ok()) << child.error().message();
  Subprocess& process = **child;
  EXPECT_GT(process.pid(), 0);
  // The child sleeps for 60 s, so this wait must give up after 10 ms and leave it running and
  // unreaped.
  EXPECT_FALSE(process.Wait(10ms).has_value());
  process.Kill(SIGTERM);
  const std::optional<int> status = process.Wait(60s);
  ASSERT_TRUE(status.has_value());
  // The raw status must name SIGTERM; a SIGKILL here would mean that something other than the Kill
  // above ended the child.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_EQ(process.Wait(0ms), status);  // reaped once; the same status after
  EXPECT_EQ(DescribeWaitStatus(*status), "killed by signal 15");
}

TEST(SubprocessTest, TheChildStartsWithDefaultSignals) {
  // This thread blocks SIGUSR1 and the process ignores SIGPIPE; the child
  // must not inherit either.
  sigset_t usr1, previous_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);
  struct sigaction ignore {
  }, previous_action{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous_action), 0);

  // The program reads /proc/self/status, so the masks it prints are those it holds itself after
  // exec.
  Result<ProcessOutput> run = RunProcess(Program({"/bin/grep", "^Sig\\(Blk\\|Ign\\)", "/proc/self/status"}), 60s);

  // Restored before the first check, because a failing ASSERT returns from the test at once and
  // would leave later tests with the changed signals.
  sigaction(SIGPIPE, &previous_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_THAT(run->out, testing::HasSubstr("SigBlk:\t0000000000000000\n"));
  const size_t ign = run->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << run->out;
  // Skips the 8 characters of "SigIgn:" and its tab, then reads the mask as hexadecimal.
  const unsigned long long ignored = std::strtoull(run->out.c_str() + ign + 8, nullptr, 16);
  // Signal n is bit n - 1 of the mask, so SIGPIPE, 13, is 0x1000. Only this bit is checked, as
  // other ignored signals are inherited.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << run->out;
}

TEST(SubprocessTest, EndsWithTheThreadThatStartedIt) {
  Subprocess::Options options = Program({"/bin/sleep", "60"});
  options.end_with_parent = true;
  // Result has no default constructor, so the variable starts as an error that the thread
  // replaces.
  Result<std::unique_ptr<Subprocess>> child = Error::New("not started");
  // Start returns after exec, so the death signal is already set when the thread ends. The test
  // process lives on, which shows that the thread's end is what counts.
  std::thread([&] { child = Subprocess::Start(options); }).join();
  ASSERT_TRUE(child.ok()) << child.error().message();
  const std::optional<int> status = (*child)->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(LookPathTest, FindsProgramsInPathAndTakesPathsAsTheyAre) {
  Result<std::string> sh = LookPath("sh");
  ASSERT_TRUE(sh.ok()) << sh.error().message();
  EXPECT_THAT(*sh, testing::EndsWith("/sh"));
  // A name with a slash comes back unchanged without a look at the file system, so neither path
  // has to exist.
  EXPECT_EQ(LookPath("./relative/x").value(), "./relative/x");
  EXPECT_EQ(LookPath("/nonexistent/x").value(), "/nonexistent/x");

  Result<std::string> missing = LookPath("no-such-command-quarnix");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-command-quarnix\": executable file not found in $PATH");
  // A directory of that name is not a program.
  const char* saved = std::getenv("PATH");
  const std::string old_path = saved != nullptr ? saved : "";
  // With "/" as the only entry, the candidate is "//tmp", which exists as a directory and must be
  // passed over.
  setenv("PATH", "/", 1);
  Result<std::string> directory = LookPath("tmp");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(directory.ok());
}

}  // namespace
}  // namespace quarnix
