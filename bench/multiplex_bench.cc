// The multiplexed connection mode against ordinary serving: the same
// QueryData call with a large answer, through an ordinary connection to one
// plugin process and through a stream of the host's one connection to
// another, in the same run.
//
// Both processes are the built plugin executable, started the way the host
// starts it; one of them with PLUGIN_MULTIPLEX_GRPC=true, reached through a
// StreamBridge (the host's side of the session, in this process). A local
// keep-alive stand-in (KeepAliveServer) answers every search with the logs
// answer of 100,000 rows made by gen-answer (see answers.h). Each iteration
// makes one call to each process, alternately, so that both see the same
// machine load.
//
// Counters:
//   plain_cpu_ms, mux_cpu_ms     the plugin process's CPU time (user and
//                                system, from /proc) per call
//   x_cpu                        mux_cpu_ms / plain_cpu_ms (goal: at most 1.3)
//   plain_peak_mb, mux_peak_mb   the process's peak resident memory (VmHWM)
//                                at the end
//   x_peak                       mux_peak_mb / plain_peak_mb (goal: within
//                                0.9 to 1.1)
//   answer_mb                    the size of one QueryData answer
// The processes' CPU clock ticks in steps of 10 ms; a call costs hundreds of
// them, so that is small beside the figures. The plugin's log lines go to a
// pipe that this program drains, as the host would.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "backend.grpc.pb.h"
#include "base/subprocess.h"
#include "bench/answers.h"
#include "bench/keepalive_server.h"
#include "host/serving/session/testing/host_side.h"

namespace quarnix {
namespace {

using namespace std::chrono_literals;

// CPU seconds used so far by process `pid`, or -1.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; ++i) fields >> field;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The peak resident memory of process `pid` in MiB, or -1.
double PeakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

// One plugin process and a channel to it.
class Plugin {
 public:
  Plugin(const std::string& dir, bool multiplexed) {
    Subprocess::Options options;
    options.argv = {QUARNIX_PLUGIN_BINARY};
    options.env = std::vector<std::string>{"grafana_plugin_type=datasource", "TMPDIR=" + dir};
    if (multiplexed) options.env->push_back("PLUGIN_MULTIPLEX_GRPC=true");
    options.stderr_to = Subprocess::Output::kPipe;
    options.end_with_parent = true;
    Result<std::unique_ptr<Subprocess>> started = Subprocess::Start(options);
    if (!started.ok()) {
      error = started.error().message();
      return;
    }
    process = std::move(started).value();
    drainer_ = std::thread([fd = process->stderr_fd()] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    const std::string line = HandshakeLine();
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string f; std::getline(split, f, '|');) fields.push_back(f);
    if (fields.size() < 4) {
      error = "no handshake line: " + line;
      return;
    }
    std::string target = fields[3];
    if (multiplexed) {
      Result<std::unique_ptr<session::hostside::StreamBridge>> bridge =
          session::hostside::StreamBridge::Start(session::hostside::ConnectUnix(fields[3]), dir + "/host.sock");
      if (!bridge.ok()) {
        error = bridge.error().message();
        return;
      }
      bridge_ = std::move(bridge).value();
      target = bridge_->local_path();
    }
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel = grpc::CreateCustomChannel("unix:" + target, grpc::InsecureChannelCredentials(), args);
  }

  ~Plugin() {
    bridge_.reset();
    process.reset();  // killed and reaped; its pipes close
    if (drainer_.joinable()) drainer_.join();
  }

  std::unique_ptr<Subprocess> process;
  std::shared_ptr<grpc::Channel> channel;
  std::string error;

 private:
  std::string HandshakeLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{process->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(process->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  std::unique_ptr<session::hostside::StreamBridge> bridge_;
  std::thread drainer_;
};

pluginv2::QueryDataRequest LogsQuery(const std::string& endpoint) {
  pluginv2::QueryDataRequest req;
  auto* ctx = req.mutable_plugincontext();
  ctx->set_orgid(1);
  ctx->set_pluginid("quarnix-datasource");
  auto* ds = ctx->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("bench");
  ds->set_name("quarn");
  ds->set_lastupdatedms(1700000000000);
  ds->set_jsondata(R"({"endpoint":")" + endpoint + R"(","maxConcurrency":1,"timeoutSeconds":120})");
  (*ds->mutable_decryptedsecurejsondata())["token"] = "bench";
  auto* q = req.add_queries();
  q->set_refid("A");
  q->mutable_timerange()->set_fromepochms(1700000000000);
  q->mutable_timerange()->set_toepochms(1700000060000);
  q->set_json(R"({"queryText":"from siem.logs select *"})");
  return req;
}

void BM_QueryDataLogs100k(benchmark::State& state) {
  Result<std::unique_ptr<KeepAliveServer>> server = ServeBenchAnswer("logs", 100000);
  if (!server.ok()) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  char dir_template[] = "/tmp/quarnix-mux-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template) != nullptr ? dir_template : "/tmp";
  const pluginv2::QueryDataRequest req = LogsQuery((*server)->Url() + "/");
  {
    Plugin plain(dir, false);
    Plugin mux(dir, true);
    for (Plugin* p : {&plain, &mux}) {
      if (!p->error.empty()) {
        state.SkipWithError(p->error.c_str());
        return;
      }
    }
    double answer_bytes = 0;
    auto call = [&](Plugin& p) -> double {
      const double before = ProcessCpuSeconds(p.process->pid());
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 120s);
      pluginv2::QueryDataResponse resp;
      grpc::Status status = pluginv2::Data::NewStub(p.channel)->QueryData(&ctx, req, &resp);
      const auto found = resp.responses().find("A");
      if (!status.ok() || found == resp.responses().end() || found->second.frames_size() != 1) {
        state.SkipWithError(("QueryData failed: " + status.error_message()).c_str());
        return -1;
      }
      answer_bytes = static_cast<double>(resp.ByteSizeLong());
      return ProcessCpuSeconds(p.process->pid()) - before;
    };
    // One call each first: instances made, connections open, buffers grown.
    if (call(plain) < 0 || call(mux) < 0) return;
    double plain_cpu = 0, mux_cpu = 0;
    for (auto _ : state) {
      const double a = call(plain);
      const double b = call(mux);
      if (a < 0 || b < 0) return;
      plain_cpu += a;
      mux_cpu += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_cpu_ms"] = plain_cpu / n * 1e3;
    state.counters["mux_cpu_ms"] = mux_cpu / n * 1e3;
    state.counters["x_cpu"] = plain_cpu > 0 ? mux_cpu / plain_cpu : 0;
    const double plain_peak = PeakMiB(plain.process->pid());
    const double mux_peak = PeakMiB(mux.process->pid());
    state.counters["plain_peak_mb"] = plain_peak;
    state.counters["mux_peak_mb"] = mux_peak;
    state.counters["x_peak"] = plain_peak > 0 ? mux_peak / plain_peak : 0;
    state.counters["answer_mb"] = answer_bytes / (1024.0 * 1024.0);
  }
  std::error_code ignored;
  if (dir != "/tmp") std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_QueryDataLogs100k)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarnix

BENCHMARK_MAIN();
