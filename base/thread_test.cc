/*
 * Checks Thread with real system threads: the name and stack size they get, a start refused
 * through FailThreadStarts, and moving and joining. Results come back through promises, and the
 * waits on their futures are limited to 20 seconds, so a function that never reports fails an
 * assertion there.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <future>
#include <memory>
#include <string>

#include "base/testing/thread_start_fault.h"

namespace quarnix {
namespace {

using namespace std::chrono_literals;

// The running thread's name and the size of its stack.
struct Seen {
  std::string name;
  size_t stack_bytes = 0;
};

// Asks the system about the calling thread, so it must run inside the thread under test;
// stack_bytes stays 0 when the attributes cannot be read.
Seen LookAtThisThread() {
  Seen seen;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen.name = name;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen.stack_bytes);
    pthread_attr_destroy(&attr);
  }
  return seen;
}

TEST(Thread, RunsItsFunctionUnderItsNameWithTheStackAskedFor) {
  struct Case {
    std::string name;
    size_t stack_bytes;
    std::string shown;  // the name the system keeps
  };
  const Case cases[] = {
      {"query-worker", size_t{512} << 10, "query-worker"},
      {"call-worker", 0, "call-worker"},
      {"a-name-longer-than-fifteen", size_t{1} << 20, "a-name-longer-t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Seen> seen;
    // The lambda refers to `seen`, which is declared before `thread` and so destroyed after it:
    // even when an assertion leaves early, the Thread's destructor joins before the promise goes
    // away.
    Result<Thread> thread = Thread::Start({c.name, c.stack_bytes}, [&] { seen.set_value(LookAtThisThread()); });
    ASSERT_TRUE(thread.ok()) << thread.error().message();
    EXPECT_TRUE(thread->joinable());
    std::future<Seen> result = seen.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    const Seen got = result.get();
    EXPECT_EQ(got.name, c.shown);
    if (c.stack_bytes > 0) {
      // A larger stack than asked for passes. With 0 the size is the system's default, which
      // differs between machines, so it is not checked.
      EXPECT_GE(got.stack_bytes, c.stack_bytes);
    }
    thread->Join();
    EXPECT_FALSE(thread->joinable());
  }
}

TEST(Thread, ARefusedStartIsAnErrorAndRunsNothing) {
  testing::FailThreadStarts fail("refused", /*allowed=*/1);
  // A plain int is enough because each started thread is joined before the count is read. The
  // shared_ptr's use count also shows whether the functions holding copies were destroyed.
  auto ran = std::make_shared<int>(0);
  // The first start of the name is let through, the next refused; other
  // names are not touched.
  Result<Thread> first = Thread::Start({"refused"}, [ran] { ++*ran; });
  ASSERT_TRUE(first.ok());
  first->Join();
  // The first start took `allowed` from 1 to 0, so this one is refused; "other" does not match the
  // name and leaves the counter alone. Two functions run in all.
  Result<Thread> second = Thread::Start({"refused"}, [ran] { ++*ran; });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "cannot start thread refused: Resource temporarily unavailable");
  EXPECT_EQ(second.error().Errno(), EAGAIN);
  Result<Thread> other = Thread::Start({"other"}, [ran] { ++*ran; });
  ASSERT_TRUE(other.ok());
  other->Join();
  EXPECT_EQ(*ran, 2);
  EXPECT_EQ(fail.refused(), 1);
  EXPECT_EQ(ran.use_count(), 1);  // the refused function was destroyed, not kept
}

TEST(Thread, MovesJoinsAndKnowsItsOwnThread) {
  std::promise<bool> current;
  std::promise<void> go;
  // Holds the thread back until `moved` has been assigned; without this gate its IsCurrent call
  // would race with the move assignment.
  std::shared_future<void> gone = go.get_future().share();
  Thread moved;
  Result<Thread> started = Thread::Start({"mover"}, [&] {
    gone.wait();
    current.set_value(moved.IsCurrent());
  });
  ASSERT_TRUE(started.ok());
  moved = std::move(*started);
  EXPECT_FALSE(started->joinable());
  EXPECT_TRUE(moved.joinable());
  EXPECT_FALSE(moved.IsCurrent());
  go.set_value();
  std::future<bool> result = current.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // Destroying or assigning to a joinable Thread joins it.
  moved = Thread();
  EXPECT_FALSE(moved.joinable());
}

}  // namespace
}  // namespace quarnix
