#include "diagnostics/profiling/cpu_profiler.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/stack_trace.h"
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
std::atomic<bool> g_recording{false};
std::atomic<bool> g_busy{false};  // a recording owns the profiler
std::atomic<uint64_t> g_next{0};
std::atomic<int> g_in_handler{0};
std::atomic<int64_t> g_dropped{0};

void OnProfSignal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1, std::memory_order_acquire);
  if (g_recording.load(std::memory_order_relaxed)) {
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

void InstallProfHandlerOnce() {
  static const bool installed = InstallStackSignalHandler(SIGPROF, OnProfSignal);
  (void)installed;
}

}  // namespace

struct CpuProfileRecording::State {
  std::mutex mu;
  std::map<SampleKey, int64_t> counts;  // guarded by mu
  std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::jthread drainer;
  bool stopped = false;
};

Result<std::unique_ptr<CpuProfileRecording>> CpuProfileRecording::Start() {
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return Error::New("cpu profiling already in use");
  InstallProfHandlerOnce();
  auto state = std::make_unique<State>();
  g_dropped.store(0);
  g_recording.store(true);
  if (Error error = SetTimer(kCpuSamplesPerSecond)) {
    g_recording.store(false);
    g_busy.store(false);
    return error;
  }
  State* raw = state.get();
  state->drainer = std::jthread([raw](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "cpu-profile");
    std::mutex wait_mu;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> wait_lock(wait_mu);
    while (!stop.stop_requested()) {
      // Wakes after 20 ms, or at once when the recording stops.
      (void)wake.wait_for(wait_lock, stop, std::chrono::milliseconds(20), [] { return false; });
      std::lock_guard<std::mutex> lock(raw->mu);
      Drain(raw->counts);
    }
  });
  return std::unique_ptr<CpuProfileRecording>(new CpuProfileRecording(std::move(state)));
}

CpuProfileRecording::CpuProfileRecording(std::unique_ptr<State> state) : state_(std::move(state)) {}

CpuProfileRecording::~CpuProfileRecording() {
  if (!state_->stopped) (void)Stop();
}

std::string CpuProfileRecording::Stop() {
  state_->stopped = true;
  state_->drainer.request_stop();
  if (state_->drainer.joinable()) state_->drainer.join();
  (void)SetTimer(0);
  g_recording.store(false);
  // A handler that began before the stop may still be writing its slot.
  while (g_in_handler.load(std::memory_order_acquire) != 0) std::this_thread::yield();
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

Result<std::string> RecordCpuProfile(std::chrono::nanoseconds length) {
  Result<std::unique_ptr<CpuProfileRecording>> recording = CpuProfileRecording::Start();
  if (!recording.ok()) return recording.error();
  std::this_thread::sleep_for(length);
  return (*recording)->Stop();
}

}  // namespace quarnix::profiling
