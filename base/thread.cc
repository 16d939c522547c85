/*
 * Starts, names and joins POSIX threads. Start packs the name and the function into a
 * heap-allocated Launch, which belongs to the new thread once pthread_create has succeeded;
 * RunLaunch then names the thread, runs the function and frees both. started_ records that a join
 * is still owed: a move clears it in the source and Join clears it after waiting, so one thread is
 * not joined twice.
 */
#include "base/thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/strings.h"

namespace quarnix {

namespace {

std::atomic<ThreadStartFault*> g_start_fault{nullptr};

// What the new thread receives: its name and its function.
struct Launch {
  // Room for 15 bytes and the NUL, the limit of pthread_setname_np on Linux, which refuses a
  // longer name instead of cutting it.
  char name[16];
  std::function<void()> fn;
};

void* RunLaunch(void* arg) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  pthread_setname_np(pthread_self(), launch->name);
  launch->fn();
  return nullptr;
}

// pthread_create's errors are its return value, not errno.
int CreateThread(pthread_t& id, size_t stack_bytes, Launch* launch) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
  int rc = stack_bytes > 0 ? pthread_attr_setstacksize(&attr, stack_bytes) : 0;
  if (rc == 0) rc = pthread_create(&id, &attr, RunLaunch, launch);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

Result<Thread> Thread::Start(const Options& options, std::function<void()> fn) {
  const auto failed = [&](int errnum) {
    return Error::FromErrno(errnum, StrCat("cannot start thread ", options.name));
  };
  if (ThreadStartFault* fault = g_start_fault.load(std::memory_order_acquire);
      fault != nullptr && fault->Fails(options.name)) {
    return failed(EAGAIN);
  }
  auto launch = std::make_unique<Launch>();
  const size_t name_bytes = std::min(options.name.size(), sizeof launch->name - 1);
  std::memcpy(launch->name, options.name.data(), name_bytes);
  launch->name[name_bytes] = '\0';
  launch->fn = std::move(fn);
  pthread_t id;
  if (const int rc = CreateThread(id, options.stack_bytes, launch.get()); rc != 0) return failed(rc);
  // The new thread may already have run and freed the Launch; release() only forgets the pointer
  // and does not touch what it points at.
  launch.release();  // the thread owns it now
  return Thread(id);
}

Thread::Thread(Thread&& other) noexcept : id_(other.id_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Overwriting id_ first would lose the handle needed to join the old thread.
    Join();
    id_ = other.id_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

void Thread::Join() {
  if (!started_) return;
  pthread_join(id_, nullptr);
  started_ = false;
}

bool Thread::IsCurrent() const { return started_ && pthread_equal(id_, pthread_self()) != 0; }

void SetThreadStartFaultForTesting(ThreadStartFault* fault) { g_start_fault.store(fault, std::memory_order_release); }

}  // namespace quarnix
