// Queries and health checks through the plugin's socket, answered by a
// stand-in search service on 127.0.0.1, and what the process holds once a
// load of them has ended.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend.grpc.pb.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/testing/eventually.h"
#include "frames/reader/arrow_reader.h"
#include "host/serving/session/testing/host_side.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "pkg/plugin/client/testing/stand_in_server.h"
#include "tests/e2e/host_requests.h"
#include "tests/e2e/plugin_process.h"
#include "tests/e2e/process_resources.h"

namespace quarnix::e2e {
namespace {

// The search service: answers POST /query with kAnswer for the right token.
// While held, requests wait (at most 60 s) until Release().
class StandInSearch {
 public:
  StandInSearch() : server_([this](const RecordedRequest& request) { return Answer(request); }) {}
  // Lets held requests go before the server joins its connection threads.
  ~StandInSearch() { Release(); }

  std::string Endpoint() const { return server_.Url() + "/"; }
  void Hold() {
    MutexLock lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      MutexLock lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool WaitForRequests(int n, std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return changed_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return requests_ >= n; });
  }

 private:
  Reply Answer(const RecordedRequest& request) {
    if (request.method != "POST" || request.target != "/query") return Reply::Http(404, "not found");
    MutexLock lock(mu_);
    ++requests_;
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [this]() REQUIRES(mu_) { return !held_; });
    if (request.Header("Authorization") != std::string("Bearer ") + kToken) {
      return Reply::Http(401, "unauthorized", "Content-Type: text/plain\r\n");
    }
    return Reply::Http(200, kAnswer, "Content-Type: application/json\r\n");
  }

  Mutex mu_;
  CondVar changed_;
  bool held_ GUARDED_BY(mu_) = false;
  int requests_ GUARDED_BY(mu_) = 0;
  StandInServer server_;  // last, so it stops before the state above goes
};

// The plugin, and a channel to it. Multiplexed, the host's one connection
// goes through `bridge`, and every channel made to `socket` (then the
// bridge's) is a stream of it.
class Plugin {
 public:
  explicit Plugin(bool multiplexed = false) {
    std::vector<std::string> env = {"TMPDIR=" + dir.path()};
    if (multiplexed) env.push_back("PLUGIN_MULTIPLEX_GRPC=true");
    process = std::make_unique<PluginProcess>(PluginBinary(), std::vector<std::string>{}, HostEnv(env));
    const std::vector<std::string> fields = SplitFields(process->HandshakeLine().value_or(""));
    if (fields.size() >= 4) socket = fields[3];
    if (multiplexed && !socket.empty()) {
      Result<std::unique_ptr<session::hostside::StreamBridge>> started =
          session::hostside::StreamBridge::Start(session::hostside::ConnectUnix(socket), dir / "host.sock");
      EXPECT_TRUE(started.ok()) << started.error().message();
      if (started.ok()) bridge = std::move(started).value();
      socket = dir / "host.sock";
    }
    channel = UnixChannel(socket);
  }
  TempDir dir;
  std::unique_ptr<PluginProcess> process;
  std::unique_ptr<session::hostside::StreamBridge> bridge;
  std::string socket;
  std::shared_ptr<grpc::Channel> channel;
};

// The unix-domain sockets process `pid` holds.
int UnixSocketCount(pid_t pid) {
  std::set<std::string> unix_inodes;
  std::istringstream table(ReadText("/proc/net/unix"));
  std::string row;
  std::getline(table, row);  // the column names
  while (std::getline(table, row)) {
    // Num, RefCount, Protocol, Flags, Type, St, Inode, Path
    std::istringstream fields(row);
    std::string skipped, inode;
    for (int i = 0; i < 6; ++i) fields >> skipped;
    if (fields >> inode) unix_inodes.insert(inode);
  }
  int count = 0;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[") && unix_inodes.contains(target.substr(8, target.size() - 9))) ++count;
  }
  return count;
}

// The value of the plugin's gauge "plugins_active_instances", or -1.
int ActiveInstances(const std::shared_ptr<grpc::Channel>& channel) {
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  if (!pluginv2::Diagnostics::NewStub(channel)->CollectMetrics(Deadline().get(), req, &resp).ok()) return -1;
  const std::string& text = resp.metrics().prometheus();
  const std::string name = "\nplugins_active_instances ";
  const size_t at = text.find(name);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

TEST(Query, HealthAndQueryReachTheSearchService) {
  StandInSearch search;
  Plugin p;
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();

  pluginv2::CheckHealthRequest health_req;
  *health_req.mutable_plugincontext() = ContextFor(search.Endpoint());
  pluginv2::CheckHealthResponse health;
  grpc::Status status = pluginv2::Diagnostics::NewStub(p.channel)->CheckHealth(Deadline().get(), health_req, &health);
  ASSERT_TRUE(status.ok()) << status.error_message() << p.process->Stderr();
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK);

  pluginv2::QueryDataResponse resp;
  status = pluginv2::Data::NewStub(p.channel)->QueryData(Deadline().get(), QueryFor(search.Endpoint()), &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ExpectAnswerFrame(resp);

  // Nothing of the query path reaches standard output.
  EXPECT_TRUE(p.process->WaitForStderr("\"@message\":\"Plugin Request Completed\""));
  const std::string out = p.process->Stdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Multiplexed, every channel is a stream of the host's one connection:
// calls on several streams run at once, and a stream's sockets go with it.
TEST(Query, ConcurrentQueriesOnSeparateStreams) {
  StandInSearch search;
  Plugin p(/*multiplexed=*/true);
  ASSERT_NE(p.bridge, nullptr) << p.process->Stderr();
  const pid_t pid = p.process->pid();
  ASSERT_TRUE(p.process->WaitForStderr(R"("@message":"initial server connection accepted")"));
  const int sockets_at_start = UnixSocketCount(pid);

  constexpr int kStreams = 6;
  search.Hold();
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kStreams; ++c) {
    callers.emplace_back([&] {
      auto data = pluginv2::Data::NewStub(UnixChannel(p.socket, /*own_connection=*/true));
      pluginv2::QueryDataResponse resp;
      grpc::Status status = data->QueryData(Deadline(60s).get(), QueryFor(search.Endpoint()), &resp);
      if (status.ok() && resp.responses().count("A") == 1 && resp.responses().at("A").frames_size() == 1) ++answered;
    });
  }
  // Two calls (the data source's limit) wait at the search service at once,
  // each from its own stream.
  EXPECT_TRUE(search.WaitForRequests(2, 30s));
  search.Release();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), kStreams);
  EXPECT_EQ(p.bridge->streams_opened(), kStreams);

  // The channels are gone, so are their streams' socket pairs. What stays
  // is the instance's: at most two idle search connections, each with
  // libcurl's wake-up pair.
  EXPECT_TRUE(testing::Eventually([&] { return UnixSocketCount(pid) <= sockets_at_start + 4; }, 30s, 100ms))
      << "at start: " << sockets_at_start << " unix sockets; now " << UnixSocketCount(pid) << "; "
      << ResourcesOf(pid).Describe();
  // Streams cost no thread: the session runs on its two.
  std::map<std::string, int> threads = ThreadsByName(pid);
  EXPECT_EQ(threads["mux-recv"], 1);
  EXPECT_EQ(threads["mux-send"], 1);
}

TEST(Query, ShutdownDuringAQueryEndsTheProcess) {
  StandInSearch search;
  search.Hold();
  Plugin p;
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();

  // The search would take a minute; the plugin does not wait for it.
  grpc::Status query_status;
  std::thread query([&] {
    pluginv2::QueryDataResponse resp;
    query_status =
        pluginv2::Data::NewStub(p.channel)->QueryData(Deadline(50s).get(), QueryFor(search.Endpoint(), 60), &resp);
  });
  ASSERT_TRUE(search.WaitForRequests(1, 20s));

  plugin::Empty empty;
  plugin::GRPCController::NewStub(UnixChannel(p.socket))->Shutdown(Deadline().get(), empty, &empty);
  EXPECT_EQ(p.process->ExitCode(25s), 0) << p.process->Stderr();
  query.join();
  EXPECT_FALSE(query_status.ok());
  EXPECT_FALSE(std::filesystem::exists(p.socket));
  const std::vector<std::string> lines = p.process->StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"@message\":\"Plugin server exited\""), std::string::npos) << lines.back();
  search.Release();
}

// A search answer with a row shorter than its columns cannot become a frame
// the host can read: that query alone fails, with the length check's message,
// and the other queries of the call come back as usual.
TEST(Query, AShortRowFailsOnlyItsOwnQuery) {
  StandInServer search([](const RecordedRequest& request) {
    if (request.body.find("short") == std::string::npos) {
      return Reply::Http(200, kAnswer, "Content-Type: application/json\r\n");
    }
    return Reply::Http(200,
                       R"({"status":0,"object":{"metadata":[{"type":"str","name":"host","index":0},)"
                       R"({"type":"int8","name":"hits","index":1}],"d":[["web-1",3],["web-2"]]}})",
                       "Content-Type: application/json\r\n");
  });
  Plugin p;
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  pluginv2::QueryDataRequest req = QueryFor(ContextFor(search.Url() + "/"), 3);
  req.mutable_queries(1)->set_json(R"({"queryText":"from web.activity select host, hits short"})");
  pluginv2::QueryDataResponse resp;
  grpc::Status status = pluginv2::Data::NewStub(p.channel)->QueryData(Deadline().get(), req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message() << p.process->Stderr();
  ASSERT_EQ(resp.responses_size(), 3);
  for (const char* ref : {"A", "C"}) {
    const pluginv2::DataResponse& ok = resp.responses().at(ref);
    EXPECT_EQ(ok.status(), 200) << ref;
    EXPECT_EQ(ok.error(), "") << ref;
    EXPECT_EQ(ok.frames_size(), 1) << ref;
  }
  const pluginv2::DataResponse& short_row = resp.responses().at("B");
  EXPECT_EQ(short_row.status(), 500);
  EXPECT_EQ(short_row.error(), "frame has different field lengths, field 0 is len 2 but field 1 is len 1");
  EXPECT_EQ(short_row.frames_size(), 0);
}

// The query's "format" shapes its answer: absent or "table" the frame
// "metrics" byte for byte, "logs" one logs frame, "time_series" the series
// frames; any other format fails that query alone, without a search.
TEST(Query, EachQueryGetsTheFormatItAsksFor) {
  StandInServer search(
      [](const RecordedRequest&) { return Reply::Http(200, kAnswer, "Content-Type: application/json\r\n"); });
  Plugin p;
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  pluginv2::QueryDataRequest req = QueryFor(ContextFor(search.Url() + "/"), 5);
  const char* const documents[] = {
      R"({"queryText":"q-A"})",
      R"({"queryText":"q-B","format":"table"})",
      R"({"queryText":"q-C","format":"logs"})",
      R"({"queryText":"q-D","format":"time_series"})",
      R"({"queryText":"q-E","format":"csv"})",
  };
  for (int i = 0; i < 5; ++i) req.mutable_queries(i)->set_json(documents[i]);
  pluginv2::QueryDataResponse resp;
  grpc::Status status = pluginv2::Data::NewStub(p.channel)->QueryData(Deadline().get(), req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message() << p.process->Stderr();
  ASSERT_EQ(resp.responses_size(), 5);
  ExpectAnswerFrame(resp);
  EXPECT_EQ(resp.responses().at("B").frames_size(), 1);
  // "table" gives the bytes of a query without a format.
  for (const char* document : {R"({"queryText":"q"})", R"({"queryText":"q","format":"table"})"}) {
    pluginv2::QueryDataRequest one = QueryFor(ContextFor(search.Url() + "/"), 1);
    one.mutable_queries(0)->set_json(document);
    pluginv2::QueryDataResponse answer;
    ASSERT_TRUE(pluginv2::Data::NewStub(p.channel)->QueryData(Deadline().get(), one, &answer).ok());
    ASSERT_EQ(answer.responses().at("A").frames_size(), 1);
    EXPECT_EQ(answer.responses().at("A").frames(0), resp.responses().at("A").frames(0)) << document;
  }

  // The executed query string is the query text as the service received it.
  std::string sent_c;
  for (const RecordedRequest& request : search.Requests()) {
    Result<JsonValue> body = ParseJson(request.body);
    ASSERT_TRUE(body.ok() && body->IsObject()) << request.body;
    const std::string& query = *body->AsObject()->at("query").AsString();
    if (query.starts_with("q-C ")) sent_c = query;
    EXPECT_FALSE(query.starts_with("q-E")) << "a query of an unknown format is not searched";
  }
  ASSERT_FALSE(sent_c.empty());

  const pluginv2::DataResponse& logs = resp.responses().at("C");
  EXPECT_EQ(logs.status(), 200);
  ASSERT_EQ(logs.frames_size(), 1);
  Result<Frame> logs_frame = DecodeFrame(logs.frames(0));
  ASSERT_TRUE(logs_frame.ok()) << logs_frame.error().message();
  Result<JsonValue> meta = ParseJson(logs_frame->meta().value_or(""));
  ASSERT_TRUE(meta.ok() && meta->IsObject());
  EXPECT_EQ(*meta->AsObject()->at("type").AsString(), "log-lines");
  EXPECT_EQ(*meta->AsObject()->at("executedQueryString").AsString(), sent_c);
  std::vector<std::string> names;
  for (const auto& field : logs_frame->fields()) names.push_back(field->name());
  EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "body", "id", "labels"}));
  EXPECT_EQ(logs_frame->refId(), "C");
  EXPECT_EQ(logs_frame->fields()[1]->TextAt(1), "host=web-2 hits=5");
  EXPECT_EQ(logs_frame->fields()[3]->kind(), FieldKind::kJson);
  EXPECT_EQ(logs_frame->fields()[3]->TextAt(0), R"({"host":"web-1","hits":"3"})");

  const pluginv2::DataResponse& series = resp.responses().at("D");
  EXPECT_EQ(series.status(), 200);
  ASSERT_EQ(series.frames_size(), 2);  // one per host
  for (int i = 0; i < 2; ++i) {
    Result<Frame> frame = DecodeFrame(series.frames(i));
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    EXPECT_EQ(frame->refId(), "D");
    ASSERT_EQ(frame->fields().size(), 2u);
    EXPECT_EQ(frame->fields()[1]->name(), "hits");
    EXPECT_EQ(frame->fields()[1]->labels(), (std::map<std::string, std::string>{{"host", i == 0 ? "web-1" : "web-2"}}));
    EXPECT_EQ(frame->fields()[1]->Float64At(0), i == 0 ? 3 : 5);
  }

  const pluginv2::DataResponse& unknown = resp.responses().at("E");
  EXPECT_EQ(unknown.status(), 400);
  EXPECT_EQ(unknown.error(), R"(unsupported format "csv": the accepted formats are "table", "logs" and "time_series")");
  EXPECT_EQ(unknown.frames_size(), 0);
}

// A logs query of an answer without a time column fails alone with 400; the
// data source's log column settings choose the lines' text and level.
TEST(Query, ALogsQueryWithoutATimeColumnFailsAlone) {
  StandInServer search([](const RecordedRequest& request) {
    if (request.body.find("no-time") == std::string::npos) {
      return Reply::Http(200, kAnswer, "Content-Type: application/json\r\n");
    }
    return Reply::Http(200,
                       R"({"status":0,"object":{"metadata":[{"type":"str","name":"host","index":0}],"d":[["a"]]}})",
                       "Content-Type: application/json\r\n");
  });
  Plugin p;
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  pluginv2::QueryDataRequest req =
      QueryFor(DataSourceContext(
                   3, 0,
                   R"({"endpoint":")" + search.Url() +
                       R"(/","maxConcurrency":2,"timeoutSeconds":20,"logMessageField":"host","logLevelField":"HITS"})"),
               2);
  req.mutable_queries(0)->set_json(R"({"queryText":"no-time","format":"logs"})");
  req.mutable_queries(1)->set_json(R"({"queryText":"q","format":"logs"})");
  pluginv2::QueryDataResponse resp;
  grpc::Status status = pluginv2::Data::NewStub(p.channel)->QueryData(Deadline().get(), req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.responses().at("A").status(), 400);
  EXPECT_EQ(resp.responses().at("A").error(),
            "the logs format needs a time column (of type timestamp), and the answer has none");
  EXPECT_EQ(resp.responses().at("B").status(), 200);
  ASSERT_EQ(resp.responses().at("B").frames_size(), 1);
  Result<Frame> logs = DecodeFrame(resp.responses().at("B").frames(0));
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  ASSERT_EQ(logs->fields().size(), 5u);
  EXPECT_EQ(logs->fields()[1]->name(), "body");
  EXPECT_EQ(logs->fields()[1]->TextAt(1), "web-2");
  EXPECT_EQ(logs->fields()[2]->name(), "severity");
  EXPECT_EQ(logs->fields()[2]->TextAt(1), "5");
  EXPECT_EQ(logs->fields()[4]->TextAt(1), "{}");
}

// Sixteen callers of queries, health checks and refreshes of six data
// sources, and calls for a seventh whose service fails. Once the load has
// ended and the retired instances are disposed (5 s), an idle process is back
// to its threads at start, apart from those that grow once and stay: the
// call contexts' timer (one, started by the first call with a deadline) and
// gRPC's own (its executor grows up to two threads a core, its timer manager
// by one or two). Its descriptors are back to those at start, apart from the
// connections that the seven live instances keep: at most two idle ones
// each, each with libcurl's two-descriptor wake-up pair.
TEST(Query, AnIdleProcessAfterALoadHoldsOnlyWhatItsLiveInstancesKeep) {
  StandInServer good(
      [](const RecordedRequest&) { return Reply::Http(200, kAnswer, "Content-Type: application/json\r\n"); });
  std::atomic<int> faults{0};
  StandInServer faulty(
      [&](const RecordedRequest&) { return faults.fetch_add(1) % 2 == 0 ? Reply::Close() : Reply::Http(503, "busy"); });
  good.SetRecording(false);
  faulty.SetRecording(false);
  Plugin p;
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  const pid_t pid = p.process->pid();
  const int threads_at_start = ThreadCount(ThreadsByName(pid));
  const int descriptors_at_start = DescriptorCount(pid);

  constexpr int kSources = 6;
  std::atomic<int64_t> versions[kSources] = {};
  std::vector<std::thread> callers;
  for (int c = 0; c < 16; ++c) {
    callers.emplace_back([&, c] {
      auto channel = UnixChannel(p.socket);
      auto data = pluginv2::Data::NewStub(channel);
      auto diagnostics = pluginv2::Diagnostics::NewStub(channel);
      for (int i = 0; i < 100; ++i) {
        const int source = (c + i) % (kSources + 1);
        pluginv2::PluginContext ctx;
        if (source == kSources) {
          ctx = ContextFor(faulty.Url() + "/", 10, source + 1);
        } else {
          if (i % 13 == 0) ++versions[source];  // a refresh
          ctx = ContextFor(good.Url() + "/", 10, source + 1, versions[source].load());
        }
        if (i % 5 == 0) {
          pluginv2::CheckHealthRequest req;
          *req.mutable_plugincontext() = std::move(ctx);
          pluginv2::CheckHealthResponse resp;
          diagnostics->CheckHealth(Deadline(20s).get(), req, &resp);
        } else {
          pluginv2::QueryDataResponse resp;
          data->QueryData(Deadline(20s).get(), QueryFor(std::move(ctx), 1 + i % 6), &resp);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int thread_bound = threads_at_start + 1 + 2 * cores + 2;
  const int descriptor_bound = descriptors_at_start + (kSources + 1) * 2 * 3;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        std::map<std::string, int> threads = ThreadsByName(pid);
        return threads["call-worker"] == 0 && threads["query-worker"] == 0 && ThreadCount(threads) <= thread_bound &&
               DescriptorCount(pid) <= descriptor_bound;
      },
      60s, 100ms))
      << "at start: " << threads_at_start << " threads, " << descriptors_at_start << " descriptors; now "
      << ResourcesOf(pid).Describe();
}

// A search that is still running when its retired instance is disposed
// gives its connection up when it ends, also while the instance stays in
// the cache because its replacement could not be made.
TEST(Query, ASearchThatOutlivesItsInstancesDisposalClosesItsConnection) {
  Mutex mu;
  CondVar changed;
  bool held = false;      // read and written under mu
  bool released = false;  // read and written under mu
  StandInServer search([&](const RecordedRequest& request) {
    if (request.body.find("hold") != std::string::npos) {
      MutexLock lock(mu);
      held = true;
      changed.notify_all();
      changed.wait_for(lock, 60s, [&] { return released; });
    }
    return Reply::Http(200, kAnswer, "Content-Type: application/json\r\n");
  });
  Plugin p;
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();
  auto data = pluginv2::Data::NewStub(p.channel);
  const std::string endpoint = search.Url() + "/";

  grpc::Status held_status;
  std::thread held_call([&] {
    pluginv2::QueryDataResponse resp;
    held_status = data->QueryData(Deadline(60s).get(), QueryFor(ContextFor(endpoint), 1, "hold"), &resp);
  });
  {
    MutexLock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return held; }));
  }
  // A refresh whose settings do not load retires the instance, which stays
  // in the cache as the reference; its disposal 5 s later lowers the gauge.
  pluginv2::CheckHealthRequest refresh;
  *refresh.mutable_plugincontext() = DataSourceContext(3, 1, "not json");
  pluginv2::CheckHealthResponse health;
  ASSERT_TRUE(pluginv2::Diagnostics::NewStub(p.channel)->CheckHealth(Deadline().get(), refresh, &health).ok());
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_TRUE(testing::Eventually([&] { return ActiveInstances(p.channel) == 0; }, 30s, 100ms));
  EXPECT_EQ(search.OpenConnections(), 1);

  {
    MutexLock lock(mu);
    released = true;
  }
  changed.notify_all();
  held_call.join();
  EXPECT_TRUE(held_status.ok()) << held_status.error_message();
  EXPECT_TRUE(testing::Eventually([&] { return search.OpenConnections() == 0; }, 20s, 100ms));
}

}  // namespace
}  // namespace quarnix::e2e
