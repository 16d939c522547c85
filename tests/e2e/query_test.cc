// Queries and health checks through the plugin's socket, answered by a
// stand-in search service on 127.0.0.1.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backend.grpc.pb.h"
#include "frames/reader/arrow_reader.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "pkg/plugin/client/testing/stand_in_server.h"
#include "tests/e2e/plugin_process.h"

namespace quarnix::e2e {
namespace {

constexpr char kAnswer[] =
    R"({"status":0,"object":{"metadata":[{"type":"timestamp","name":"eventdate","index":0},)"
    R"({"type":"str","name":"host","index":1},{"type":"int8","name":"hits","index":2}],)"
    R"("d":[[1700000000123,"web-1",3],[1700000001456,"web-2",5]]},"requestId":"r1"})";

// The search service: answers POST /query with kAnswer for the right token.
// While held, requests wait (at most 60 s) until Release().
class StandInSearch {
 public:
  StandInSearch() : server_([this](const RecordedRequest& request) { return Answer(request); }) {}
  // Lets held requests go before the server joins its connection threads.
  ~StandInSearch() { Release(); }

  std::string Endpoint() const { return server_.Url() + "/"; }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool WaitForRequests(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return requests_ >= n; });
  }

 private:
  Reply Answer(const RecordedRequest& request) {
    if (request.method != "POST" || request.target != "/query") return Reply::Http(404, "not found");
    std::unique_lock<std::mutex> lock(mu_);
    ++requests_;
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [this] { return !held_; });
    if (request.Header("Authorization") != "Bearer s3cr3t") {
      return Reply::Http(401, "unauthorized", "Content-Type: text/plain\r\n");
    }
    return Reply::Http(200, kAnswer, "Content-Type: application/json\r\n");
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;  // guarded by mu_
  int requests_ = 0;   // guarded by mu_
  StandInServer server_;  // last, so it stops before the state above goes
};

pluginv2::PluginContext ContextFor(const std::string& endpoint, int timeoutSeconds = 20) {
  pluginv2::PluginContext ctx;
  ctx.set_orgid(1);
  ctx.set_pluginid("quarnix-datasource");
  auto* ds = ctx.mutable_datasourceinstancesettings();
  ds->set_id(3);
  ds->set_uid("ds-3");
  ds->set_name("quarn");
  ds->set_lastupdatedms(1700000000000);
  ds->set_jsondata(R"({"endpoint":")" + endpoint + R"(","maxConcurrency":2,"timeoutSeconds":)" +
                   std::to_string(timeoutSeconds) + "}");
  (*ds->mutable_decryptedsecurejsondata())["token"] = "s3cr3t";
  return ctx;
}

pluginv2::QueryDataRequest QueryFor(const std::string& endpoint, int timeoutSeconds = 20) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = ContextFor(endpoint, timeoutSeconds);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->mutable_timerange()->set_fromepochms(1700000000000);
  q->mutable_timerange()->set_toepochms(1700000060000);
  q->set_json(R"({"queryText":"from web.activity select eventdate, host, hits"})");
  return req;
}

class Plugin {
 public:
  Plugin() {
    process = std::make_unique<PluginProcess>(PluginBinary(), std::vector<std::string>{},
                                              HostEnv({"TMPDIR=" + dir.path()}));
    const std::vector<std::string> fields = SplitFields(process->HandshakeLine().value_or(""));
    if (fields.size() >= 4) socket = fields[3];
    channel = UnixChannel(socket);
  }
  TempDir dir;
  std::unique_ptr<PluginProcess> process;
  std::string socket;
  std::shared_ptr<grpc::Channel> channel;
};

TEST(Query, HealthAndQueryReachTheSearchService) {
  StandInSearch search;
  Plugin p;
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();

  pluginv2::CheckHealthRequest healthReq;
  *healthReq.mutable_plugincontext() = ContextFor(search.Endpoint());
  pluginv2::CheckHealthResponse health;
  grpc::Status status = pluginv2::Diagnostics::NewStub(p.channel)->CheckHealth(Deadline().get(), healthReq, &health);
  ASSERT_TRUE(status.ok()) << status.error_message() << p.process->Stderr();
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK);

  pluginv2::QueryDataResponse resp;
  status = pluginv2::Data::NewStub(p.channel)->QueryData(Deadline().get(), QueryFor(search.Endpoint()), &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(resp.responses().count("A"), 1u);
  const pluginv2::DataResponse& a = resp.responses().at("A");
  EXPECT_EQ(a.error(), "");
  ASSERT_EQ(a.frames_size(), 1);
  Result<Frame> frame = DecodeFrame(a.frames(0));
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame->name(), "metrics");
  ASSERT_EQ(frame->fields().size(), 3u);
  EXPECT_EQ(frame->fields()[1]->TextAt(1), "web-2");
  EXPECT_EQ(frame->fields()[2]->Float64At(1), 5);

  // Nothing of the query path reaches standard output.
  EXPECT_TRUE(p.process->WaitForStderr("\"@message\":\"Plugin Request Completed\""));
  const std::string out = p.process->Stdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(Query, ShutdownDuringAQueryEndsTheProcess) {
  StandInSearch search;
  search.Hold();
  Plugin p;
  ASSERT_FALSE(p.socket.empty()) << p.process->Stderr();

  // The search would take a minute; the plugin does not wait for it.
  grpc::Status queryStatus;
  std::thread query([&] {
    pluginv2::QueryDataResponse resp;
    queryStatus =
        pluginv2::Data::NewStub(p.channel)->QueryData(Deadline(50s).get(), QueryFor(search.Endpoint(), 60), &resp);
  });
  ASSERT_TRUE(search.WaitForRequests(1, 20s));

  plugin::Empty empty;
  plugin::GRPCController::NewStub(UnixChannel(p.socket))->Shutdown(Deadline().get(), empty, &empty);
  EXPECT_EQ(p.process->ExitCode(25s), 0) << p.process->Stderr();
  query.join();
  EXPECT_FALSE(queryStatus.ok());
  EXPECT_FALSE(std::filesystem::exists(p.socket));
  const std::vector<std::string> lines = p.process->StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"@message\":\"Plugin server exited\""), std::string::npos) << lines.back();
  search.Release();
}

}  // namespace
}  // namespace quarnix::e2e
