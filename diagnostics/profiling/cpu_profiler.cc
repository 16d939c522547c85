#include "diagnostics/profiling/cpu_profiler.h"

#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/stack_trace.h"
#include "base/thread.h"
#include "diagnostics/profiling/profile_builder.h"
#include "diagnostics/tracing/active_span.h"

namespace quarnix::profiling {

namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kSlots = 1024;

enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  int depth = 0;
  uintptr_t pcs[kMaxStackDepth];
  bool has_span = false;
  tracing::SpanId span_id;
  size_t name_size = 0;
  char name[kMaxNameBytes];
};

Slot g_slots[kSlots];
std::atomic<bool> g_busy{false};  // a recording owns the profiler
std::atomic<uint64_t> g_next{0};
std::atomic<int64_t> g_dropped{0};
std::atomic<SignalHandlerInstaller> g_install_handler{&InstallStackSignalHandler};

// The stop of a recording against handlers in progress. The handler counts
// itself in, then looks whether a recording runs; Stop clears g_recording,
// then waits until no handler is counted. Each side stores one of the two
// and then loads the other: only sequentially consistent order on both
// sides rules out that both read the old values (a handler that still sees
// the recording while Stop sees no handler), which arm64 allows with
// acquire and release alone; its sample would then land in the next profile.
std::atomic<bool> g_recording{false};
std::atomic<int> g_in_handler{0};

void OnProfSignal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1, std::memory_order_seq_cst);
  if (g_recording.load(std::memory_order_seq_cst)) {
    Slot& slot = g_slots[g_next.fetch_add(1, std::memory_order_relaxed) % kSlots];
    int expected = kFree;
    if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      slot.depth = CaptureInterruptedStack(context, slot.pcs, kMaxStackDepth);
      const tracing::LocalRoot* root = tracing::ActiveLocalRoot();
      slot.has_span = root != nullptr;
      if (root != nullptr) {
        slot.span_id = root->span_id;
        slot.name_size = root->name.size() < kMaxNameBytes ? root->name.size() : kMaxNameBytes;
        std::memcpy(slot.name, root->name.data(), slot.name_size);
      }
      slot.state.store(kReady, std::memory_order_release);
    } else {
      g_dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  g_in_handler.fetch_sub(1, std::memory_order_release);
  errno = saved_errno;
}

struct SampleKey {
  std::vector<uintptr_t> pcs;
  std::string span_id;
  std::string span_name;
  auto operator<=>(const SampleKey&) const = default;
};

void Drain(std::map<SampleKey, int64_t>& counts) {
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) != kReady) continue;
    SampleKey key;
    key.pcs.assign(slot.pcs, slot.pcs + slot.depth);
    if (slot.has_span) {
      key.span_id = slot.span_id.Hex();
      key.span_name.assign(slot.name, slot.name_size);
    }
    slot.state.store(kFree, std::memory_order_release);
    ++counts[key];
  }
}

Error SetTimer(int per_second) {
  itimerval timer{};
  if (per_second > 0) {
    timer.it_interval.tv_usec = 1000000 / per_second;
    timer.it_value = timer.it_interval;
  }
  if (setitimer(ITIMER_PROF, &timer, nullptr) != 0) return Error::FromErrno(errno, "setitimer");
  return Error();
}

}  // namespace

struct CpuProfileRecording::State {
  // The drainer: the ring every 20 ms, until StopDraining.
  void DrainUntilStopped() {
    MutexLock lock(mu);
    while (!stopping) {
      wake.wait_for(lock, std::chrono::milliseconds(20), [this]() REQUIRES(mu) { return stopping; });
      Drain(counts);
    }
  }
  void StopDraining() {
    {
      MutexLock lock(mu);
      stopping = true;
    }
    wake.notify_one();
    drainer.Join();
  }

  Mutex mu;
  CondVar wake;  // Stop wakes the drainer
  bool stopping GUARDED_BY(mu) = false;
  std::map<SampleKey, int64_t> counts GUARDED_BY(mu);
  std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  Thread drainer;
  bool stopped = false;
};

Result<std::unique_ptr<CpuProfileRecording>> CpuProfileRecording::Start() {
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return Error::New("cpu profiling already in use");
  // The timer is armed only with our handler in place: SIGPROF's default
  // action would end the process. (Installed again each time: nothing else
  // may have taken the signal since.)
  if (Error error = g_install_handler.load()(SIGPROF, OnProfSignal)) {
    g_busy.store(false);
    return Error::Wrapf("cannot install the SIGPROF handler", error);
  }
  auto state = std::make_unique<State>();
  Result<Thread> drainer = Thread::Start({"cpu-profile"}, [raw = state.get()] { raw->DrainUntilStopped(); });
  if (!drainer.ok()) {
    g_busy.store(false);
    return drainer.error();
  }
  state->drainer = std::move(drainer).value();
  g_dropped.store(0);
  g_recording.store(true);
  if (Error error = SetTimer(kCpuSamplesPerSecond)) {
    g_recording.store(false);
    state->StopDraining();
    g_busy.store(false);
    return error;
  }
  return std::unique_ptr<CpuProfileRecording>(new CpuProfileRecording(std::move(state)));
}

CpuProfileRecording::CpuProfileRecording(std::unique_ptr<State> state) : state_(std::move(state)) {}

CpuProfileRecording::~CpuProfileRecording() {
  if (!state_->stopped) (void)Stop();
}

std::string CpuProfileRecording::Stop() {
  state_->stopped = true;
  state_->StopDraining();
  (void)SetTimer(0);
  g_recording.store(false, std::memory_order_seq_cst);
  // A handler that began before the stop may still be writing its slot.
  while (g_in_handler.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  // The drainer has ended: the lock is for the analysis, never waited for.
  MutexLock lock(state_->mu);
  Drain(state_->counts);
  const auto duration = std::chrono::steady_clock::now() - state_->start;

  constexpr int64_t kPeriod = 1000000000 / kCpuSamplesPerSecond;
  ProfileBuilder builder({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, kPeriod);
  builder.SetTime(std::chrono::duration_cast<std::chrono::nanoseconds>(state_->wall_start.time_since_epoch()).count(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
  for (const auto& [key, count] : state_->counts) {
    std::vector<SampleLabel> labels;
    if (!key.span_id.empty()) labels = {{"span_id", key.span_id}, {"span_name", key.span_name}};
    const int64_t values[] = {count, count * kPeriod};
    builder.AddSample(key.pcs, values, labels, /*exact_leaf=*/true);
  }
  std::string profile = builder.Build();
  g_busy.store(false);
  return profile;
}

void SetSignalHandlerInstallerForTesting(SignalHandlerInstaller installer) {
  g_install_handler.store(installer != nullptr ? installer : &InstallStackSignalHandler);
}

Result<std::string> RecordCpuProfile(std::chrono::nanoseconds length) {
  Result<std::unique_ptr<CpuProfileRecording>> recording = CpuProfileRecording::Start();
  if (!recording.ok()) return recording.error();
  std::this_thread::sleep_for(length);
  return (*recording)->Stop();
}

}  // namespace quarnix::profiling
