#include "diagnostics/profiling/thread_stacks.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "base/stack_trace.h"
#include "base/strings.h"
#include "diagnostics/profiling/profile_builder.h"

namespace quarnix::profiling {

namespace {

// The signal that asks a thread for its stack: a real-time one, so that it
// is queued and meets no other use in this process.
int StackSignal() { return SIGRTMIN + 4; }

// The one slot, filled by the asked thread.
std::atomic<int64_t> g_asked{0};  // the thread ID asked, 0: none
std::atomic<bool> g_filled{false};
uintptr_t g_pcs[kMaxStackDepth];
int g_depth = 0;

void OnStackSignal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  if (g_asked.load(std::memory_order_acquire) == static_cast<int64_t>(::syscall(SYS_gettid)) &&
      !g_filled.load(std::memory_order_relaxed)) {
    g_depth = CaptureInterruptedStack(context, g_pcs, kMaxStackDepth);
    g_filled.store(true, std::memory_order_release);
  }
  errno = saved_errno;
}

// Whether the handler is in place. Without it the signal's default action
// would end the process, so no thread is asked for its stack then.
bool InstallStackHandlerOnce() {
  static const bool installed = InstallStackSignalHandler(StackSignal(), OnStackSignal).ok();
  return installed;
}

}  // namespace

std::string ThreadName(int64_t id) {
  Result<std::string> comm = ReadFile(StrCat("/proc/self/task/", id, "/comm"));
  if (!comm.ok()) return "";
  std::string name = std::move(*comm);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::vector<ThreadStack> CollectThreadStacks() {
  static Mutex mu;
  MutexLock lock(mu);
  const bool can_ask = InstallStackHandlerOnce();
  std::vector<int64_t> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ids.push_back(std::strtoll(entry->d_name, nullptr, 10));
    }
    ::closedir(dir);
  }
  const int64_t self = static_cast<int64_t>(::syscall(SYS_gettid));
  const pid_t pid = ::getpid();
  std::vector<ThreadStack> threads;
  for (int64_t id : ids) {
    ThreadStack thread;
    thread.thread_id = id;
    thread.name = ThreadName(id);
    if (id == self) {
      uintptr_t pcs[kMaxStackDepth];
      thread.stack.assign(pcs, pcs + CaptureStack(pcs, kMaxStackDepth));
    } else if (can_ask) {
      g_filled.store(false);
      g_asked.store(id, std::memory_order_release);
      if (::syscall(SYS_tgkill, pid, id, StackSignal()) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (!g_filled.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      g_asked.store(0, std::memory_order_release);
      if (g_filled.load(std::memory_order_acquire)) thread.stack.assign(g_pcs, g_pcs + g_depth);
    }
    threads.push_back(std::move(thread));
  }
  return threads;
}

std::string ThreadsProfile() {
  ProfileBuilder builder(std::vector<ValueKind>{{"threads", "count"}});
  for (const ThreadStack& thread : CollectThreadStacks()) {
    const int64_t one[] = {1};
    builder.AddSample(thread.stack, one,
                      {{"thread_id", std::to_string(thread.thread_id)}, {"thread_name", thread.name}}, true);
  }
  return builder.Build();
}

}  // namespace quarnix::profiling
