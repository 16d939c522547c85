// The call stack of the running thread as program addresses, for the
// profiles: contention and blocking samples here, CPU and thread samples in
// diagnostics/profiling.
//
// CaptureStack may run inside a signal handler once WarmUpStackCapture()
// has run: the unwinder (libgcc's, through glibc's backtrace) loads itself
// and allocates on its first use only, and finds the unwind tables of the
// loaded objects through glibc's lock-free _dl_find_object.
//
// Thread-safety: both may be called from any thread.
#ifndef QUARNIX_BASE_STACK_TRACE_H_
#define QUARNIX_BASE_STACK_TRACE_H_

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace quarnix {

// The most frames a profile sample keeps of a stack.
inline constexpr int kMaxStackDepth = 64;

// Writes at most `max` return addresses of the calling thread, innermost
// first, the caller of CaptureStack first; returns how many.
int CaptureStack(uintptr_t* out, int max);

// Makes the first CaptureStack cheap and safe for a signal handler; call
// once before installing one.
void WarmUpStackCapture();

// The address of the instruction a signal interrupted, from the context a
// handler installed with SA_SIGINFO receives (x86-64 and arm64); 0 on
// other machines.
uintptr_t InterruptedPc(const void* signal_context);

// For a signal handler: at most `max` addresses of the interrupted code's
// stack, starting at the interrupted instruction (the handler's and the
// kernel's trampoline frames left out); just that instruction when the
// unwinder cannot get through the trampoline. Returns how many.
int CaptureInterruptedStack(const void* signal_context, uintptr_t* out, int max);

// Installs `handler` (SA_SIGINFO, SA_RESTART) for `signo`, after
// WarmUpStackCapture. Error: "sigaction: <why>".
Error InstallStackSignalHandler(int signo, void (*handler)(int, siginfo_t*, void*));

}  // namespace quarnix

#endif  // QUARNIX_BASE_STACK_TRACE_H_
