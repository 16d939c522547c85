#include "base/stack_trace.h"

#include <execinfo.h>

namespace quarnix {

int CaptureStack(uintptr_t* out, int max) {
  if (max <= 0) return 0;
  void* frames[128];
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

}  // namespace quarnix
