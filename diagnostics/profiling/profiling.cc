/*
 * Serves the process's profiles over HTTP under /debug/pprof/. SetupProfiling reads the
 * configuration, turns on the wait and heap sampling and creates a ProfilingServer, whose listener
 * thread binds the port, reports the outcome through Settle and then serves until the destructor
 * stops it. Register ties each path to a handler that takes a snapshot, or records for the
 * requested time, and sends the encoded result. The delta paths also keep their last snapshots,
 * shared by all clients, to subtract from the next.
 */
#include "diagnostics/profiling/profiling.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/sync_profile.h"
#include "base/trace_events.h"
#include "diagnostics/log.h"
#include "diagnostics/profiling/cpu_profiler.h"
#include "diagnostics/profiling/heap_profiler.h"
#include "diagnostics/profiling/profiling_config.h"
#include "diagnostics/profiling/symbolizer.h"
#include "diagnostics/profiling/thread_stacks.h"
#include "diagnostics/profiling/wait_profiles.h"
#include "diagnostics/tracing/tracing_config.h"

namespace quarnix::profiling {

namespace {

// CPU profile and trace requests sleep in their handler, so each holds one of these threads for
// its whole length.
constexpr int kWorkers = 4;

struct NamedProfile {
  const char* name;
  const char* description;
};

// Feeds both the index page and the check in the last route of Register. A name added here also
// needs a branch in NamedProfileData, which answers with the mutex profile for names it does not
// test for.
constexpr NamedProfile kNamedProfiles[] = {
    {"allocs", "A sampling of the C++ allocations made since the process started."},
    {"block", "Stacks that waited on the process's condition variables (GF_PLUGIN_PROFILING_BLOCK_RATE)."},
    {"heap", "A sampling of the C++ allocations still in use, and of those made since the start."},
    {"mutex", "Stacks of the holders' competitors on contended mutexes (GF_PLUGIN_PROFILING_MUTEX_RATE)."},
    {"threads", "The current stack of every thread."},
};

// The profiles that change between calls, kept to answer the delta paths.
struct Previous {
  Mutex mu;
  // Starts empty, as do the other two, so the first delta call reports everything counted so far.
  HeapProfileData heap GUARDED_BY(mu);
  WaitProfile block GUARDED_BY(mu);
  WaitProfile mutex GUARDED_BY(mu);
};

// Never destroyed, so that a request still running at process exit can use it.
Previous& ThePrevious() {
  static Previous* previous = new Previous();
  return *previous;
}

// The port as a number: empty is 0 (any), else a decimal port or a service
// name; nullopt when it is neither.
std::optional<int> PortNumber(const std::string& port) {
  if (port.empty()) return 0;
  long long number = 0;
  // A number out of range is refused at once and not tried as a service name: 70000 gives nullopt.
  if (ParseInt64(port, number)) {
    if (number < 0 || number > 65535) return std::nullopt;
    return static_cast<int>(number);
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // The reentrant form, which puts its strings in `buffer`; only the port number outlives this
  // call. A name that is not found can come back as success with a null result, so both are
  // tested.
  if (getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // s_port is in network byte order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

std::string Index() {
  std::string html =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n"
      "<p>Profile descriptions:</p>\n<ul>\n";
  // The links are relative and resolve because the index path ends in a slash. Entries of the
  // table appear by themselves; the other paths are written out below and must be kept in step
  // with Register.
  for (const NamedProfile& profile : kNamedProfiles) {
    html += StrCat("<li><div class=profile-name><a href=\"", profile.name, "\">", profile.name, "</a>: </div> <div>",
                   profile.description, "</div></li>\n");
  }
  html +=
      "<li><div class=profile-name><a href=\"cmdline\">cmdline</a>: </div> <div>The command line of the "
      "process.</div></li>\n"
      "<li><div class=profile-name><a href=\"profile\">profile</a>: </div> <div>A CPU profile; ?seconds= gives "
      "its length (30).</div></li>\n"
      "<li><div class=profile-name><a href=\"symbol\">symbol</a>: </div> <div>Function names of program addresses "
      "(POST them joined by +).</div></li>\n"
      "<li><div class=profile-name><a href=\"trace?seconds=1\">trace</a>: </div> <div>An execution trace, Chrome "
      "trace-event JSON; ?seconds= gives its length (1).</div></li>\n"
      "<li><div class=profile-name><a href=\"delta_heap\">delta_heap</a>, <a href=\"delta_block\">delta_block</a>, "
      "<a href=\"delta_mutex\">delta_mutex</a>: </div> <div>The change since the previous call of the "
      "path.</div></li>\n"
      "</ul>\n</body>\n</html>\n";
  return html;
}

std::string CommandLine() {
  Result<std::string> args = ReadFile("/proc/self/cmdline");
  if (!args.ok()) return "";
  // The kernel ends each argument with a NUL. Only the last one is dropped, so the arguments a and
  // b come out as a, NUL, b.
  if (!args->empty() && args->back() == '\0') args->pop_back();
  return std::move(*args);
}

// The name goes into the header unescaped; the callers pass a literal, a name from kNamedProfiles
// or one of the three delta names.
void SendProfile(httplib::Response& response, std::string profile, const char* name) {
  response.set_header("Content-Disposition", StrCat("attachment; filename=\"", name, "\""));
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(std::move(profile), "application/octet-stream");
}

void SendError(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(StrCat(text, "\n"), "text/plain; charset=utf-8");
}

// Expects a name already found in kNamedProfiles, since the last return takes whatever is left.
// The heap and allocs profiles hold the same data and differ only in the value shown by default.
std::string NamedProfileData(std::string_view name) {
  if (name == "heap" || name == "allocs") return HeapProfile(HeapSnapshot(), nullptr, name == "allocs");
  if (name == "threads") return ThreadsProfile();
  if (name == "block") return WaitProfileOf(WaitKind::kBlock, WaitProfileSnapshot(WaitKind::kBlock));
  return WaitProfileOf(WaitKind::kMutex, WaitProfileSnapshot(WaitKind::kMutex));
}

std::string DeltaProfile(std::string_view name) {
  Previous& previous = ThePrevious();
  // Held from the snapshot until it is stored, so that two requests at once cannot both subtract
  // the same base. With totals of 10 and then 14, the second call reports 4, whichever client made
  // the first.
  MutexLock lock(previous.mu);
  if (name == "delta_heap") {
    HeapProfileData now = HeapSnapshot();
    // Encoded before the move below, which empties `now`.
    std::string profile = HeapProfile(now, &previous.heap);
    previous.heap = std::move(now);
    return profile;
  }
  // Any name but delta_block means mutex here; the route's pattern lets no others through.
  const WaitKind kind = name == "delta_block" ? WaitKind::kBlock : WaitKind::kMutex;
  WaitProfile& before = kind == WaitKind::kBlock ? previous.block : previous.mutex;
  WaitProfile now = WaitProfileSnapshot(kind);
  std::string profile = WaitProfileOf(kind, now, &before);
  before = std::move(now);
  return profile;
}

std::string Symbols(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const size_t plus = body.find('+');
    std::string_view word = body.substr(0, plus);
    // Moves past the word before it is parsed, so that the `continue` below cannot loop on a bad
    // one. In 0x401000+zz+0x402000 the zz is skipped and the other two are looked up.
    body = plus == std::string_view::npos ? std::string_view() : body.substr(plus + 1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uint64_t address = 0;
    if (!ParseHexUint64(word, address)) continue;
    // An address without a symbol gets no line, so the answer can have fewer lines than the
    // request had words.
    if (std::optional<FunctionSymbol> symbol = TheSymbolizer().Lookup(address)) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(address));
      out += StrCat(hex, " ", symbol->name, "\n");
    }
  }
  return out;
}

// The events as Chrome trace-event JSON: times in microseconds from the
// start of the recording, one track per thread, named after the thread.
std::string TraceJson(const TraceRecord& record, int64_t start_nanos) {
  const int64_t pid = ::getpid();
  std::map<int64_t, std::string> threads;
  // Collects each thread ID once, so that the name is looked up per thread and not per event.
  for (const TraceEvent& event : record.events) threads.emplace(event.thread_id, "");
  for (auto& [id, name] : threads) {
    name = ThreadName(id);
    if (name.empty()) name = StrCat("thread ", id);
  }
  std::string out = "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"droppedEvents\":";
  AppendJsonInt(out, record.dropped);
  out += "},\"traceEvents\":[";
  bool first = true;
  // Both loops below write into one JSON array, so they share the flag that decides on the comma.
  const auto separator = [&] {
    if (!first) out += ",";
    first = false;
  };
  for (const auto& [id, name] : threads) {
    separator();
    // Events with ph M are metadata: this one gives the track of a thread its name.
    out += "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":";
    AppendJsonInt(out, pid);
    out += ",\"tid\":";
    AppendJsonInt(out, id);
    out += ",\"args\":{\"name\":";
    AppendJsonString(out, name);
    out += "}}";
  }
  for (const TraceEvent& event : record.events) {
    separator();
    out += "{\"name\":";
    AppendJsonString(out, event.name);
    // Events with ph X are complete ones, with a start and a duration in one record. One that
    // starts 1500000 ns into the recording and lasts 2500 ns gets ts 1500 and dur 2.5.
    out += ",\"cat\":\"quarnix\",\"ph\":\"X\",\"pid\":";
    AppendJsonInt(out, pid);
    out += ",\"tid\":";
    AppendJsonInt(out, event.thread_id);
    out += ",\"ts\":";
    AppendJsonNumber(out, static_cast<double>(event.start_nanos - start_nanos) / 1000.0);
    out += ",\"dur\":";
    AppendJsonNumber(out, static_cast<double>(event.duration_nanos) / 1000.0);
    out += "}";
  }
  out += "]}\n";
  return out;
}

// httplib tries the routes of a method in the order they were added and takes the first match. The
// pattern for named profiles must therefore stay last: it also matches profile, trace, symbol and
// the delta names, and would answer them with 404.
void Register(httplib::Server& server) {
  server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(Index(), "text/html; charset=utf-8");
  });
  server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(CommandLine(), "text/plain; charset=utf-8");
  });
  server.Get("/debug/pprof/profile", [](const httplib::Request& request, httplib::Response& response) {
    // Returns only when the recording is over. Only one can run at a time, so a second request
    // meanwhile gets the 500 below.
    Result<std::string> profile = RecordCpuProfile(CpuProfileLength(request.get_param_value("seconds")));
    if (!profile.ok()) {
      SendError(response, 500, StrCat("Could not enable CPU profiling: ", profile.error().message()));
      return;
    }
    SendProfile(response, std::move(*profile), "profile");
  });
  server.Get("/debug/pprof/trace", [](const httplib::Request& request, httplib::Response& response) {
    const std::chrono::nanoseconds length = TraceLength(request.get_param_value("seconds"));
    if (!StartTraceRecording()) {
      SendError(response, 500, "Could not enable tracing: tracing already in use");
      return;
    }
    // The zero point of the trace's times; TraceJson subtracts it from every event.
    const int64_t start = TraceClockNanos();
    std::this_thread::sleep_for(length);
    const TraceRecord record = StopTraceRecording();
    response.set_header("Content-Disposition", "attachment; filename=\"trace.json\"");
    response.set_content(TraceJson(record, start), "application/json");
  });
  // pprof asks for this count to learn whether the server can name functions: any number above 0
  // means yes.
  const auto symbol_count = [](const httplib::Request&, httplib::Response& response) {
    response.set_content(StrCat("num_symbols: ", TheSymbolizer().SymbolCount(), "\n"), "text/plain; charset=utf-8");
  };
  server.Get("/debug/pprof/symbol", symbol_count);
  server.Post("/debug/pprof/symbol", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(Symbols(request.body), "text/plain; charset=utf-8");
  });
  server.Get(R"(/debug/pprof/(delta_heap|delta_block|delta_mutex))",
             [](const httplib::Request& request, httplib::Response& response) {
               // Group 1 of the pattern, the last part of the path.
               const std::string name = request.matches[1];
               SendProfile(response, DeltaProfile(name), name.c_str());
             });
  server.Get(R"(/debug/pprof/([^/]+))", [](const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.matches[1];
    // Only names in the table go on to NamedProfileData, which does not check them itself.
    for (const NamedProfile& profile : kNamedProfiles) {
      if (name == profile.name) {
        SendProfile(response, NamedProfileData(name), profile.name);
        return;
      }
    }
    SendError(response, 404, "Unknown profile");
  });
}

}  // namespace

struct ProfilingServer::State {
  httplib::Server server;
  std::thread listener;
  Mutex mu;
  CondVar cv;
  // True once the outcome of the bind is known. Together with `port` it tells three cases apart:
  // not settled yet, settled with a port, and settled without one, which means failure.
  bool settled GUARDED_BY(mu) = false;
  std::optional<int> port GUARDED_BY(mu);

  // Every path through Listen calls this once, before it returns or starts to serve; otherwise
  // WaitListening would wait out its whole limit.
  void Settle(std::optional<int> bound) {
    MutexLock lock(mu);
    settled = true;
    port = bound;
    cv.notify_all();
  }

  // The body of the listener thread. Failures are logged and end the thread, but do not reach the
  // code that created the server.
  void Listen(const std::string& port_text) {
    pthread_setname_np(pthread_self(), "pprof-listen");
    const std::string address = StrCat(":", port_text);
    const std::optional<int> number = PortNumber(port_text);
    if (!number) {
      DefaultLogger().Error("Error Running profiler",
                            {"error", StrCat("listen tcp ", address, ": unknown port ", GoQuote(port_text))});
      Settle(std::nullopt);
      return;
    }
    // httplib takes ownership of the pool and deletes it when serving ends.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // Has to be set before the bind, as httplib applies the options to each socket it creates.
    // Turning IPV6_V6ONLY off lets the :: socket take IPv4 connections too; on the IPv4 socket
    // that call fails, and its result is ignored.
    server.set_socket_options([](int sock) {
      const int on = 1;
      const int off = 0;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    });
    Register(server);
    // Every interface: IPv6 and, through it, IPv4; IPv4 alone where the
    // host has no IPv6.
    int bound = -1;
    int bind_errno = 0;
    for (const char* host : {"::", "0.0.0.0"}) {
      // Cleared so that a bind that fails without setting errno does not report an older error.
      errno = 0;
      // Brings both calls to one form: the bound port, or a negative number on failure. For port 0
      // the system picks the port.
      bound = *number == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, *number) ? *number : -1);
      bind_errno = errno;
      if (bound >= 0) break;
      // These two concern the port and not a lack of IPv6, so the IPv4 address is not tried and
      // this reason is the one logged.
      if (bind_errno == EADDRINUSE || bind_errno == EACCES) break;
    }
    if (bound < 0) {
      std::string why = bind_errno != 0 ? std::strerror(bind_errno) : "cannot listen";
      // Lowers the first letter to fit the middle of the message: Address already in use becomes
      // address already in use. The cast is needed because tolower is undefined for negative char
      // values.
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      DefaultLogger().Error("Error Running profiler", {"error", StrCat("listen tcp ", address, ": bind: ", why)});
      Settle(std::nullopt);
      return;
    }
    // Must come before listen_after_bind, which returns only when serving ends. It passes on the
    // real port, also when 0 was asked for.
    Settle(bound);
    if (!server.listen_after_bind()) {
      if (server.is_running()) DefaultLogger().Error("Error Running profiler", {"error", "the server stopped"});
    }
  }
};

// Returns without waiting for the bind; WaitListening tells how it went. The thread's raw pointer
// to the state stays valid because the destructor joins the thread before releasing it.
ProfilingServer::ProfilingServer(std::string port) : state_(std::make_shared<State>()) {
  State* state = state_.get();
  state_->listener = std::thread([state, port = std::move(port)] { state->Listen(port); });
}

ProfilingServer::~ProfilingServer() {
  // Waits for the listener to get as far as accepting (or failing), so
  // that the stop below is not lost.
  if (WaitListening(std::chrono::seconds(10))) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A bound port is not enough: httplib's stop does nothing until the server is running, and the
    // join below would then wait for a server that nobody stops. If the bind failed, this wait is
    // skipped, as the thread ends by itself.
    while (!state_->server.is_running() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state_->server.stop();
  if (state_->listener.joinable()) state_->listener.join();
}

// Returns nullopt both when listening failed and when the limit passed first. Once the outcome is
// known it returns at once.
std::optional<int> ProfilingServer::WaitListening(std::chrono::milliseconds limit) const {
  MutexLock lock(state_->mu);
  state_->cv.wait_for(lock, limit, [this]() REQUIRES(state_->mu) { return state_->settled; });
  return state_->port;
}

std::chrono::nanoseconds CpuProfileLength(std::string_view seconds) {
  long long value = 0;
  // Text that does not parse, 0 and negative numbers all give 30 seconds. The cap below keeps the
  // conversion to nanoseconds in range: 1000000000 seconds are 10^18 ns, and 64 bits hold about
  // 9.2 * 10^18.
  if (!ParseInt64(seconds, value) || value <= 0) value = 30;
  return std::chrono::seconds(std::min<long long>(value, 1000000000));
}

std::chrono::nanoseconds TraceLength(std::string_view seconds) {
  Result<double> parsed = tracing::ParseSamplerParam(seconds);
  double value = parsed.ok() ? *parsed : 0;
  // Written as !(value > 0) so that NaN, for which every comparison is false, also gives 1 second.
  // Fractions are kept: 0.25 becomes 250000000 ns.
  if (!(value > 0) || !std::isfinite(value)) value = 1;
  // About 30 years: far beyond any use, within the clock's range.
  if (value > 1e9) value = 1e9;
  return std::chrono::nanoseconds(static_cast<int64_t>(value * 1e9));
}

void SetupProfiling(std::string_view plugin_id) {
  const std::optional<ProfilingConfig> config = ReadProfilingConfig(plugin_id);
  // Without a configuration nothing is changed here: no rates are set and no port is opened.
  if (!config) return;
  DefaultLogger().Info("Profiling enabled", {"port", config->port, "blockProfileRate", config->block_rate,
                                             "mutexProfileRate", config->mutex_rate});
  // The rates are set before the server exists, so that even its first request finds sampling on.
  SetWaitProfileRate(WaitKind::kBlock, config->block_rate);
  SetWaitProfileRate(WaitKind::kMutex, config->mutex_rate);
  SetHeapSampleBytes(kDefaultHeapSampleBytes);
  // Runs until the process ends; kept where leak checkers see it.
  static auto* const servers = new std::vector<std::unique_ptr<ProfilingServer>>();
  // Does not wait for the bind: a port that cannot be used is logged by the listener thread, and
  // the process goes on without the endpoint.
  servers->push_back(std::make_unique<ProfilingServer>(config->port));
}

}  // namespace quarnix::profiling
