/*
 * Walks the calling thread's stack with glibc's backtrace and, for signal handlers, cuts the
 * result down to the code that was interrupted. That cut takes the program counter from the signal
 * context and searches for it among the captured frames. Installing a handler warms the unwinder
 * up before the signal can arrive.
 */
#include "base/stack_trace.h"

#include <execinfo.h>
#include <ucontext.h>

#include <cerrno>

namespace quarnix {

// Never inlined, so that its own frame is the one it leaves out.
[[gnu::noinline]] int CaptureStack(uintptr_t* out, int max) {
  if (max <= 0) return 0;
  void* frames[128];
  // One extra slot pays for this function's own frame, so the buffer limits a result to 127
  // addresses.
  const int wanted = max + 1 < 128 ? max + 1 : 128;
  const int n = backtrace(frames, wanted);
  // frames[0] is this function.
  int count = 0;
  for (int i = 1; i < n && count < max; ++i) out[count++] = reinterpret_cast<uintptr_t>(frames[i]);
  return count;
}

void WarmUpStackCapture() {
  void* frames[4];
  (void)backtrace(frames, 4);
}

uintptr_t InterruptedPc(const void* signal_context) {
  const auto* context = static_cast<const ucontext_t*>(signal_context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(context->uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

int CaptureInterruptedStack(const void* signal_context, uintptr_t* out, int max) {
  if (max <= 0) return 0;
  constexpr int kSlack = 8;  // the handler's frames and the trampoline
  uintptr_t pcs[128 + kSlack];
  // Asks for more than the caller wants: with max 64, 72 addresses are requested, so up to 8
  // leading handler frames can be dropped without shortening the result.
  const int wanted = max + kSlack < 128 + kSlack ? max + kSlack : 128 + kSlack;
  const int n = CaptureStack(pcs, wanted);
  const uintptr_t pc = InterruptedPc(signal_context);
  int first = 0;
  while (first < n && pcs[first] != pc) ++first;
  if (first == n) {
    out[0] = pc;
    return 1;
  }
  int depth = 0;
  for (int i = first; i < n && depth < max; ++i) out[depth++] = pcs[i];
  return depth;
}

Error InstallStackSignalHandler(int signo, void (*handler)(int, siginfo_t*, void*)) {
  WarmUpStackCapture();
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(signo, &action, nullptr) != 0) return Error::FromErrno(errno, "sigaction");
  return Error();
}

}  // namespace quarnix
