// The current stack of every thread of the process, for the "threads"
// profile: each thread in turn is sent a signal whose handler copies its
// stack into one shared slot, and the caller waits (at most 100 ms a
// thread) until the slot is filled. A thread that does not answer in time
// is listed with an empty stack; so is every thread when the signal's
// handler could not be installed (no signal is sent then).
//
// Threads blocked in a system call take the signal too; calls that cannot
// be restarted (poll, epoll_wait, nanosleep) return EINTR to their callers,
// which retry.
//
// Thread-safety: one collection at a time, process-wide (serialised inside).
#ifndef QUARNIX_DIAGNOSTICS_PROFILING_THREAD_STACKS_H_
#define QUARNIX_DIAGNOSTICS_PROFILING_THREAD_STACKS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quarnix::profiling {

struct ThreadStack {
  int64_t thread_id = 0;
  std::string name;              // /proc/self/task/<id>/comm
  std::vector<uintptr_t> stack;  // innermost first, the handler's frames left out
};

std::vector<ThreadStack> CollectThreadStacks();

// The name of thread `id` of this process (/proc/self/task/<id>/comm);
// empty when it cannot be read.
std::string ThreadName(int64_t id);

// The "threads" profile (pprof, gzipped): one sample per thread, labelled
// "thread_id" and "thread_name".
std::string ThreadsProfile();

}  // namespace quarnix::profiling

#endif  // QUARNIX_DIAGNOSTICS_PROFILING_THREAD_STACKS_H_
