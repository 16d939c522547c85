// The profiling endpoint over real HTTP on the loopback interface, its
// profiles read by Go's pprof tool and its trace by a JSON parser.
#include "diagnostics/profiling/profiling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/sync_profile.h"
#include "base/testing/scoped_env.h"
#include "base/trace_events.h"
#include "diagnostics/profiling/cpu_profiler.h"
#include "diagnostics/profiling/heap_profiler.h"
#include "diagnostics/profiling/testing/http_get.h"
#include "diagnostics/profiling/testing/pprof_reader.h"
#include "diagnostics/testing/log_capture.h"
#include "diagnostics/tracing/active_span.h"

namespace quarnix::profiling {
namespace {

using namespace std::chrono_literals;
using quarnix::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadWithPprof;

// Keeps the compiler from folding the loops below away.
std::atomic<uint64_t> g_sink{0};

// Kept out of line so that the function has a frame of its own, whose name the tests look for in
// profiles. The clock is read once per 10000 rounds, so the time goes mainly into the arithmetic;
// the unsigned overflow in it is well defined.
__attribute__((noinline)) void BurnCpuUnderSpan(std::chrono::steady_clock::time_point until) {
  uint64_t x = 1;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  }
  g_sink += x;
}

// Two threads call this on the same mutex: the later one waits inside the MutexLock constructor,
// so the contention is recorded with this function on the stack.
__attribute__((noinline)) void HoldTheLockForAWhile(Mutex& mu) {
  MutexLock lock(mu);
  std::this_thread::sleep_for(20ms);
}

// The writer holds the lock until the reader has started to wait for it
// (as far as a test can tell: the reader is past its own flag).
__attribute__((noinline)) void ReadUnderTheSharedLock(SharedMutex& mu, std::atomic<bool>& reading) {
  reading = true;
  ReaderLock lock(mu);
}

// The predicate is tested before the first wait and after every wakeup, so a spurious wakeup does
// no harm. If ready is already true, the call returns without blocking and leaves nothing for the
// block profile.
__attribute__((noinline)) void WaitForTheSignal(Mutex& mu, CondVar& cv, bool& ready) {
  MutexLock lock(mu);
  cv.wait(lock, [&] { return ready; });
}

// Allocates 64 blocks of 64 KiB, 4 MiB in all. The caller owns them and must release each with
// delete[].
__attribute__((noinline)) std::vector<char*> AllocateForTheHeapProfile() {
  std::vector<char*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(new char[64 * 1024]);
  return blocks;
}

// One server is shared by all tests of the suite, so what it remembers between requests, such as
// the starting point of the delta profiles, carries over from one test to the next. Tests that use
// deltas therefore make a first call just to move that point.
class ProfilingEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ProfilingServer("");
    // Port 0 stands for a server that did not start listening within 20 seconds; SetUp turns it
    // into a failure.
    port_ = server_->WaitListening(20s).value_or(0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test sends requests to
  // port 0.
  void SetUp() override { ASSERT_NE(port_, 0); }

  static httplib::Client Client() {
    httplib::Client client("127.0.0.1", port_);
    // Profile and trace requests are answered only after their recording has ended, so the read
    // timeout must be well above the longest seconds value asked for.
    client.set_read_timeout(120s);
    client.set_connection_timeout(10s);
    return client;
  }

  // A transport failure is reported and gives an empty string. An unexpected status is reported
  // too, but the body is still returned, so the caller's own checks go on and may fail as well.
  static std::string Get(const std::string& path, int want_status = 200) {
    httplib::Client client = Client();
    httplib::Result result = client.Get(path);
    if (!result) {
      ADD_FAILURE() << path << ": " << httplib::to_string(result.error());
      return "";
    }
    EXPECT_EQ(result->status, want_status) << path << ": " << result->body;
    return result->body;
  }

  // Runs the profile through the pprof tool and returns the printed text. A profile that the tool
  // cannot read fails the test and gives an empty string, on which a Not(HasSubstr) check would
  // pass; the failure recorded here is what still shows the problem.
  static std::string Pprof(const std::vector<std::string>& options, const std::string& profile) {
    Result<std::string> text = ReadWithPprof(options, profile);
    EXPECT_TRUE(text.ok()) << text.error().message();
    return text.ok() ? *text : "";
  }

  static ProfilingServer* server_;
  static int port_;
};

ProfilingServer* ProfilingEndpoint::server_ = nullptr;
int ProfilingEndpoint::port_ = 0;

TEST_F(ProfilingEndpoint, TheIndexLinksEveryNamedProfileAndEachIsServedAsPprof) {
  const std::string index = Get("/debug/pprof/");
  for (const char* name : {"heap", "allocs", "threads", "block", "mutex", "profile", "trace", "cmdline", "symbol",
                           "delta_heap", "delta_block", "delta_mutex"}) {
    EXPECT_THAT(index, HasSubstr(StrCat("href=\"", name))) << name;
  }
  for (const char* name : {"heap", "allocs", "threads", "block", "mutex"}) {
    SCOPED_TRACE(name);
    const std::string profile = Get(StrCat("/debug/pprof/", name));
    ASSERT_GE(profile.size(), 2u);
    EXPECT_EQ(profile.substr(0, 2), "\x1f\x8b");  // gzip
    EXPECT_THAT(Pprof({"-raw"}, profile), HasSubstr("PeriodType"));
  }
  // Readers show what was allocated in the allocs profile, what is in use in the heap profile.
  EXPECT_THAT(Pprof({"-top"}, Get("/debug/pprof/allocs")), HasSubstr("Type: alloc_space"));
  EXPECT_THAT(Pprof({"-top"}, Get("/debug/pprof/heap")), HasSubstr("Type: inuse_space"));
  // A name outside the known profiles must give 404 rather than an empty profile.
  Get("/debug/pprof/goroutine-of-no-kind", 404);
}

// The waiter names itself before the request and stays alive until the answer has arrived;
// otherwise its stack or its name could be missing from the profile.
TEST_F(ProfilingEndpoint, TheThreadsProfileHoldsTheStackOfEveryThread) {
  std::atomic<bool> stop{false};
  std::atomic<bool> named{false};
  std::thread waiter([&] {
    pthread_setname_np(pthread_self(), "waiting-thread");
    named = true;
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  while (!named) std::this_thread::yield();
  const std::string text = Pprof({"-raw"}, Get("/debug/pprof/threads"));
  stop = true;
  waiter.join();
  EXPECT_THAT(text, HasSubstr("waiting-thread"));
  // The server's own listening thread must appear too, not just threads made by the test.
  EXPECT_THAT(text, HasSubstr("pprof-listen"));
  // The waiter sleeps in nanosleep, called from its lambda.
  EXPECT_THAT(text, HasSubstr("TheThreadsProfileHoldsTheStackOfEveryThread"));
}

TEST_F(ProfilingEndpoint, TheCommandLineIsTheArgumentsSeparatedByNul) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  std::string args = expected.str();
  args.pop_back();  // the kernel ends the last argument with NUL too
  EXPECT_EQ(Get("/debug/pprof/cmdline"), args);
}

TEST_F(ProfilingEndpoint, SymbolsAreCountedAndLookedUpByAddress) {
  const std::string count = Get("/debug/pprof/symbol");
  ASSERT_TRUE(count.starts_with("num_symbols: ")) << count;
  // 13 is the length of "num_symbols: ", so the number starts right after the blank.
  EXPECT_GT(std::stoll(count.substr(13)), 0);

  const auto address = reinterpret_cast<uintptr_t>(&BurnCpuUnderSpan);
  char hex[32];
  // The # flag adds the 0x prefix. The same text is used in the request and in the expected
  // answer, which repeats the address as it was sent.
  std::snprintf(hex, sizeof hex, "%#lx", static_cast<unsigned long>(address));
  httplib::Client client = Client();
  httplib::Result result = client.Post("/debug/pprof/symbol", StrCat(hex, "+0x1+zz"), "text/plain");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // One line for the known address; none for the unknown and the malformed.
  EXPECT_EQ(result->body, StrCat(hex,
                                 " quarnix::profiling::(anonymous namespace)::BurnCpuUnderSpan("
                                 "std::chrono::time_point<std::chrono::_V2::steady_clock, "
                                 "std::chrono::duration<long, std::ratio<1l, 1000000000l> > >)\n"));
}

TEST_F(ProfilingEndpoint, CpuSamplesTakenUnderASampledSpanCarryItsIdAndName) {
  tracing::SpanContext context;
  context.trace_id.bytes[0] = 1;
  // Written as hex digits in this order, the bytes read 00f067aa0ba902b7, the label value looked
  // for below.
  context.span_id.bytes = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  context.flags = tracing::kSampledFlag;
  std::thread burner([&] {
    tracing::ActiveSpanScope scope(context, "pluginv2.Data/QueryData", true);
    // Burning for 3 seconds outlasts the 2-second profile, so the recording does not run into an
    // idle thread at its end.
    BurnCpuUnderSpan(std::chrono::steady_clock::now() + 3s);
  });
  const std::string profile = Get("/debug/pprof/profile?seconds=2");
  burner.join();
  EXPECT_THAT(Pprof({"-raw"}, profile), HasSubstr("BurnCpuUnderSpan"));
  const std::string tags = Pprof({"-tags"}, profile);
  EXPECT_THAT(tags, HasSubstr("span_id"));
  EXPECT_THAT(tags, HasSubstr("00f067aa0ba902b7"));
  EXPECT_THAT(tags, HasSubstr("pluginv2.Data/QueryData"));
  // The tag filter keeps only samples carrying this span name. Finding the function among them
  // shows that the label sits on the burner's samples and not merely somewhere in the profile.
  const std::string top = Pprof({"-top", "-tagfocus=span_name=pluginv2.Data/QueryData"}, profile);
  EXPECT_THAT(top, HasSubstr("BurnCpuUnderSpan"));
}

TEST_F(ProfilingEndpoint, SamplesOutsideASampledSpanCarryNoLabels) {
  tracing::SpanContext context;
  context.trace_id.bytes[0] = 1;
  context.span_id.bytes[7] = 9;  // flags 0: not sampled
  std::thread burner([&] {
    tracing::ActiveSpanScope scope(context, "unsampled", true);
    BurnCpuUnderSpan(std::chrono::steady_clock::now() + 2s);
  });
  const std::string profile = Get("/debug/pprof/profile?seconds=1");
  burner.join();
  // This check comes first to give the next one meaning: the burner was sampled, so the absent
  // label is not due to an absent sample.
  EXPECT_THAT(Pprof({"-raw"}, profile), HasSubstr("BurnCpuUnderSpan"));
  EXPECT_THAT(Pprof({"-tags"}, profile), Not(HasSubstr("unsampled")));
}

TEST_F(ProfilingEndpoint, OneCpuProfileAtATime) {
  // Whichever of the two comes second while the other records is refused;
  // the second asks again until one of them is.
  Mutex mu;
  std::vector<std::string> refusals;
  // Only answers with status 500 are kept; successful profiles and transport failures are ignored.
  // Both threads run this, hence the lock around the list and a client for each call.
  const auto ask = [&](const char* path) {
    httplib::Client client = Client();
    httplib::Result result = client.Get(path);
    if (result && result->status == 500) {
      MutexLock lock(mu);
      refusals.push_back(result->body);
    }
  };
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    ask("/debug/pprof/profile?seconds=2");
    first_done = true;
  });
  // The loop ends at the first refusal, when the first request is done, or after 100 tries. If the
  // second thread's profile got in first, the refusal goes to the other thread and is seen here
  // after this call returns.
  for (int i = 0; i < 100 && !first_done; ++i) {
    ask("/debug/pprof/profile?seconds=1");
    MutexLock lock(mu);
    if (!refusals.empty()) break;
  }
  // After the join no other thread touches refusals, so the checks below read it without the lock.
  first.join();
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(refusals[0], "Could not enable CPU profiling: cpu profiling already in use\n");
}

// Without our SIGPROF handler, the signal's default action would end the
// process at the timer's first tick: a handler that cannot be installed
// fails the request, and no timer is armed.
TEST_F(ProfilingEndpoint, ACpuProfileWithoutItsSignalHandlerFailsAndArmsNoTimer) {
  // The replacement installer fails with EINVAL, the error whose text closes the expected body.
  SetSignalHandlerInstallerForTesting(
      [](int, void (*)(int, siginfo_t*, void*)) { return Error::FromErrno(EINVAL, "sigaction"); });
  struct sigaction before {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // The default action is set so that the test runs in the dangerous state described above; the
  // previous action is kept in before and put back at the end.
  ASSERT_EQ(sigaction(SIGPROF, &default_action, &before), 0);
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=1", 500),
            "Could not enable CPU profiling: cannot install the SIGPROF handler: sigaction: Invalid argument\n");
  // A zero it_value from getitimer means the timer is disarmed. The check has to come before the
  // installer is restored and a real recording starts.
  itimerval timer{};
  ASSERT_EQ(getitimer(ITIMER_PROF, &timer), 0);
  EXPECT_EQ(timer.it_value.tv_sec, 0);
  EXPECT_EQ(timer.it_value.tv_usec, 0);
  SetSignalHandlerInstallerForTesting(nullptr);
  sigaction(SIGPROF, &before, nullptr);
  // The profiler is free for the next request.
  Result<std::unique_ptr<CpuProfileRecording>> recording = CpuProfileRecording::Start();
  ASSERT_TRUE(recording.ok()) << recording.error().message();
  EXPECT_FALSE((*recording)->Stop().empty());
}

// Both parsers fall back to their default rather than fail, and zero or a negative number counts
// as unusable. They differ on fractions: "1.5" gives a CPU profile of 30 seconds because it is not
// a whole number, while "0.25" gives a trace of 250 ms.
TEST(ProfilingLengths, FollowTheSecondsParameter) {
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> profile_cases = {
      {"", 30s}, {"5", 5s}, {"+2", 2s}, {"0", 30s}, {"-1", 30s}, {"1.5", 30s}, {"x", 30s}, {" 3", 30s},
  };
  for (const auto& [text, want] : profile_cases) EXPECT_EQ(CpuProfileLength(text), want) << text;
  // "1e-3" shows that exponents are read, giving 1 ms. "NaN" falls back to 1 second although
  // floating-point parsers commonly accept it.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> trace_cases = {
      {"", 1s}, {"2", 2s}, {"0.25", 250ms}, {"1e-3", 1ms}, {"0", 1s}, {"-0.5", 1s}, {"x", 1s}, {"NaN", 1s},
  };
  for (const auto& [text, want] : trace_cases) EXPECT_EQ(TraceLength(text), want) << text;
}

// Each round of the worker nests search inside query and lasts at least 2 ms, so a recording of
// 0.3 seconds spans many complete scopes, up to about 150. The worker is stopped only after the
// answer is in.
TEST_F(ProfilingEndpoint, TheTraceIsChromeTraceEventJsonOfTheScopesPerThread) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "trace-worker");
    while (!stop) {
      TraceScope query("query");
      {
        TraceScope search("search");
        std::this_thread::sleep_for(2ms);
      }
    }
  });
  const std::string body = Get("/debug/pprof/trace?seconds=0.3");
  stop = true;
  worker.join();
  Result<JsonValue> trace = ParseJson(body);
  ASSERT_TRUE(trace.ok()) << trace.error().message();
  const JsonObject& root = *trace->AsObject();
  const JsonArray& events = *root.at("traceEvents").AsArray();
  int queries = 0;
  int searches = 0;
  bool named = false;
  for (const JsonValue& value : events) {
    const JsonObject& event = *value.AsObject();
    const std::string& ph = *event.at("ph").AsString();
    const std::string& name = *event.at("name").AsString();
    // In the trace-event format "M" marks metadata, here the thread's name, and has no duration.
    // Anything else must be "X", a complete event with its start in ts and its length in dur.
    if (ph == "M" && name == "thread_name") {
      named = named || *event.at("args").AsObject()->at("name").AsString() == "trace-worker";
      continue;
    }
    ASSERT_EQ(ph, "X");
    EXPECT_GE(*event.at("ts").AsNumber(), 0);
    EXPECT_GE(*event.at("dur").AsNumber(), 0);
    // The comparison adds 1 or 0.
    queries += name == "query";
    searches += name == "search";
  }
  EXPECT_GT(queries, 0);
  EXPECT_GT(searches, 0);
  EXPECT_TRUE(named);
  // Outside a recording nothing is kept.
  EXPECT_FALSE(TraceRecording());
}

TEST_F(ProfilingEndpoint, DeltaMutexAndBlockHoldOnlyTheWaitsSinceTheLastCall) {
  // At rate 1 no contention event is skipped by sampling. The two delta requests that follow
  // discard their answers; they only move the starting point past waits left by earlier tests.
  SetWaitProfileRate(WaitKind::kMutex, 1);
  SetWaitProfileRate(WaitKind::kBlock, 1);
  (void)Get("/debug/pprof/delta_mutex");
  (void)Get("/debug/pprof/delta_block");

  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread holder([&] { HoldTheLockForAWhile(mu); });
  // The holder sleeps for 20 ms with the lock, so arriving 5 ms later leaves this thread about 15
  // ms to wait. If the holder starts late the roles swap, and the wait is still recorded under the
  // same function.
  std::this_thread::sleep_for(5ms);
  HoldTheLockForAWhile(mu);
  holder.join();
  std::thread waiter([&] { WaitForTheSignal(mu, cv, ready); });
  // Gives the waiter time to block. Were ready set before it reached the wait, there would be no
  // blocking to record.
  std::this_thread::sleep_for(10ms);
  {
    // The flag is changed under the mutex the waiter holds while testing it, so the change cannot
    // slip between its test and its sleep and lose the wakeup.
    MutexLock lock(mu);
    ready = true;
  }
  cv.notify_all();
  waiter.join();

  EXPECT_THAT(Pprof({"-raw"}, Get("/debug/pprof/delta_mutex")), HasSubstr("HoldTheLockForAWhile"));
  EXPECT_THAT(Pprof({"-raw"}, Get("/debug/pprof/delta_block")), HasSubstr("WaitForTheSignal"));
  // The requests just above moved the starting point past these waits, so a second call must no
  // longer show them.
  EXPECT_THAT(Pprof({"-raw"}, Get("/debug/pprof/delta_mutex")), Not(HasSubstr("HoldTheLockForAWhile")));
  EXPECT_THAT(Pprof({"-raw"}, Get("/debug/pprof/delta_block")), Not(HasSubstr("WaitForTheSignal")));
  // The cumulative profiles keep them.
  EXPECT_THAT(Pprof({"-raw"}, Get("/debug/pprof/mutex")), HasSubstr("HoldTheLockForAWhile"));

  // A reader that waits for a writer of a SharedMutex is recorded too. The
  // reader may reach the lock only after the writer let go, so it tries a
  // bounded number of times.
  bool recorded = false;
  for (int attempt = 0; attempt < 20 && !recorded; ++attempt) {
    // Each attempt gets a new lock and flag. The thread object is declared outside the inner block
    // because it has to outlive the writer's scope.
    SharedMutex shared;
    std::atomic<bool> reading = false;
    std::thread reader;
    {
      WriterLock write(shared);
      reader = std::thread([&] { ReadUnderTheSharedLock(shared, reading); });
      while (!reading) std::this_thread::yield();
      std::this_thread::sleep_for(2ms);
    }
    // The join must come after the writer's scope has closed: joining with the write lock held
    // would deadlock, as the reader cannot finish until it gets the lock.
    reader.join();
    recorded = Pprof({"-raw"}, Get("/debug/pprof/delta_mutex")).find("ReadUnderTheSharedLock") != std::string::npos;
  }
  EXPECT_TRUE(recorded);
  // The rates stay in force after the test, so they are set back to 0 to keep later tests from
  // recording waits.
  SetWaitProfileRate(WaitKind::kMutex, 0);
  SetWaitProfileRate(WaitKind::kBlock, 0);
}

TEST_F(ProfilingEndpoint, TheHeapProfileShowsSampledAllocationsAndDeltaHeapTheirChange) {
  if (!profiling::kHeapSamplingBuilt) GTEST_SKIP() << "the sanitizers' operator new is kept in this build";
  // Each 64 KiB block is 16 times this sampling size, which makes it very likely that the
  // allocations are sampled. The delta request after it sets the starting point before they
  // happen.
  SetHeapSampleBytes(4096);
  (void)Get("/debug/pprof/delta_heap");
  std::vector<char*> blocks = AllocateForTheHeapProfile();
  const std::string heap = Pprof({"-raw", "-sample_index=inuse_space"}, Get("/debug/pprof/heap"));
  EXPECT_THAT(heap, HasSubstr("AllocateForTheHeapProfile"));
  // This request shows the allocations and also moves the starting point past them, which the last
  // check of the test depends on.
  EXPECT_THAT(Pprof({"-raw"}, Get("/debug/pprof/delta_heap")), HasSubstr("AllocateForTheHeapProfile"));
  for (char* block : blocks) delete[] block;
  // Freed: no longer in use, and no new allocations since the last delta.
  EXPECT_THAT(Pprof({"-top", "-sample_index=inuse_space"}, Get("/debug/pprof/heap")),
              Not(HasSubstr("AllocateForTheHeapProfile")));
  // Checked by alloc_space, which counts allocations whether freed or not: the blocks are missing
  // because they were made before the last delta, not because they were released.
  EXPECT_THAT(Pprof({"-top", "-sample_index=alloc_space"}, Get("/debug/pprof/delta_heap")),
              Not(HasSubstr("AllocateForTheHeapProfile")));
  SetHeapSampleBytes(0);
}

TEST(ProfilingServerListen, APortInUseIsReportedAndNothingElseStops) {
  testing::TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  const std::string port = std::to_string(taken.port());

  // The three cases fail at different points: a port that is already bound, a name that is no
  // known service, and 70000, which is above the highest TCP port, 65535, and is reported like an
  // unknown name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {port, StrCat("listen tcp :", port, ": bind: address already in use")},
      {"no-such-port", R"(listen tcp :no-such-port: unknown port "no-such-port")"},
      {"70000", R"(listen tcp :70000: unknown port "70000")"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    LogCapture capture;
    {
      // The inner block destroys the server, which joins its threads, before the records are read.
      // A record written while stopping would thus be counted too and break the expected total of
      // one.
      ProfilingServer server(text);
      EXPECT_EQ(server.WaitListening(20s), std::nullopt);
    }
    const std::vector<LogRecord> records = capture.Records();
    ASSERT_EQ(records.size(), 1u) << capture.Text();
    EXPECT_EQ(records[0].level(), "error");
    EXPECT_EQ(records[0].message(), "Error Running profiler");
    EXPECT_EQ(records[0].String("error"), error);
  }
}

TEST(ProfilingSetup, EnabledWritesTheRecordAndAppliesTheRates) {
  ScopedEnv env;
  env.Set("GF_PLUGINS_PROFILER", std::nullopt)
      .Set("GF_PLUGIN_PROFILING_ENABLED", "true")
      .Set("GF_PLUGINS_PROFILER_PORT", std::nullopt)
      .Set("GF_PLUGIN_PROFILING_PORT", "")
      .Set("GF_PLUGIN_PROFILING_BLOCK_RATE", "250")
      .Set("GF_PLUGIN_PROFILING_MUTEX_RATE", "7");
  LogCapture capture;
  SetupProfiling("quarnix-datasource");
  std::optional<LogRecord> record = capture.Find("Profiling enabled");
  ASSERT_TRUE(record.has_value()) << capture.Text();
  EXPECT_EQ(record->level(), "info");
  EXPECT_EQ(record->String("port"), "");
  EXPECT_EQ(record->Int("blockProfileRate"), 250);
  EXPECT_EQ(record->Int("mutexProfileRate"), 7);
  // The record alone would not prove that the rates took effect, so they are read back as well.
  EXPECT_EQ(WaitProfileRate(WaitKind::kBlock), 250);
  EXPECT_EQ(WaitProfileRate(WaitKind::kMutex), 7);
  SetWaitProfileRate(WaitKind::kBlock, 0);
  SetWaitProfileRate(WaitKind::kMutex, 0);
  // SetupProfiling also starts heap sampling, so that is switched off here along with the two wait
  // rates.
  SetHeapSampleBytes(0);
}

TEST(ProfilingSetup, DisabledWritesNothing) {
  ScopedEnv env;
  env.Set("GF_PLUGINS_PROFILER", std::nullopt)
      .Set("GF_PLUGIN_PROFILING_ENABLED", "TRUE")
      .Set("GF_PLUGINS_PROFILER_PORT", std::nullopt);
  LogCapture capture;
  SetupProfiling("quarnix-datasource");
  EXPECT_EQ(capture.Text(), "");
}

}  // namespace
}  // namespace quarnix::profiling
