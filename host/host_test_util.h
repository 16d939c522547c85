// Test helpers for the host boundary: a fake instance whose handlers the
// test supplies, a counting factory, and a gRPC server with the plugin's
// services on a unix socket inside the test process, with client stubs.
#ifndef QUARNIX_HOST_HOST_TEST_UTIL_H_
#define QUARNIX_HOST_HOST_TEST_UTIL_H_

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "backend.grpc.pb.h"
#include "base/mutex.h"
#include "diagnostics/testing/exposition_check.h"
#include "host/instance.h"
#include "host/instance_manager.h"
#include "host/services.h"
#include "host/serving/serve.h"

namespace quarnix::testing {

// An instance with the capabilities the test gives it.
class FakeInstance : public Instance, public QueryDataHandler, public CheckHealthHandler, public Disposer {
 public:
  using QueryFn = std::function<Result<HostQueryResponse>(const Context&, const HostQueryRequest&)>;
  using HealthFn = std::function<HealthResult(const Context&, const HealthRequest&, Error*)>;

  QueryFn query;    // null: no query capability
  HealthFn health;  // null: no health capability
  bool disposable = true;
  std::atomic<int> disposed{0};
  std::atomic<int64_t> disposed_at_nanos{0};  // steady clock, last Dispose

  QueryDataHandler* AsQueryDataHandler() override { return query ? this : nullptr; }
  CheckHealthHandler* AsCheckHealthHandler() override { return health ? this : nullptr; }
  Disposer* AsDisposer() override { return disposable ? this : nullptr; }

  Result<HostQueryResponse> QueryData(const Context& ctx, const HostQueryRequest& req) override {
    return query(ctx, req);
  }
  HealthResult CheckHealth(const Context& ctx, const HealthRequest& req, Error* error) override {
    return health(ctx, req, error);
  }
  void Dispose() override {
    disposed_at_nanos = std::chrono::steady_clock::now().time_since_epoch().count();
    ++disposed;
  }
};

// A factory that counts its calls, remembers what it made and lets the test
// decide each outcome.
class FakeFactory {
 public:
  // Makes the instance for a call; null: use a default fake (ok health, an
  // empty query response).
  std::function<Result<std::shared_ptr<FakeInstance>>(const InstanceSettings&)> make;

  std::atomic<int> calls{0};

  InstanceFactory Factory() {
    return [this](const Context&, const InstanceSettings& settings) -> Result<std::shared_ptr<Instance>> {
      ++calls;
      Result<std::shared_ptr<FakeInstance>> made = make ? make(settings) : Default();
      if (!made.ok()) return made.error();
      MutexLock lock(mu_);
      last_ = *made;
      return std::shared_ptr<Instance>(*made);
    };
  }

  std::shared_ptr<FakeInstance> last() {
    MutexLock lock(mu_);
    return last_;
  }

  // Fails with `message` while *fail is true, else makes a default fake.
  void FailWhile(const bool* fail, std::string message) {
    make = [fail, message = std::move(message)](const InstanceSettings&) -> Result<std::shared_ptr<FakeInstance>> {
      if (*fail) return Error::New(message);
      return Default();
    };
  }

  static std::shared_ptr<FakeInstance> Default() {
    auto instance = std::make_shared<FakeInstance>();
    instance->query = [](const Context&, const HostQueryRequest&) -> Result<HostQueryResponse> {
      return HostQueryResponse{};
    };
    instance->health = [](const Context&, const HealthRequest&, Error*) {
      return HealthResult{HealthStatus::kOk, "", ""};
    };
    return instance;
  }

 private:
  Mutex mu_;
  std::shared_ptr<FakeInstance> last_;
};

// A server with the plugin's services on "unix:<tmpdir>/sock", and stubs.
class TestServer {
 public:
  explicit TestServer(InstanceFactory factory,
                      std::chrono::steady_clock::duration dispose_delay = InstanceManager::kDisposeDelay) {
    char pattern[] = "/tmp/quarnix-host-XXXXXX";
    dir_ = mkdtemp(pattern);
    address_ = "unix:" + dir_ + "/sock";
    manager = std::make_shared<InstanceManager>(std::move(factory), dispose_delay);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    services_ = RegisterDataSourceServices(builder, manager);
    // The plugin server's own settings: its request size limit.
    ConfigureServer(builder, ServeOptions{});
    server_ = builder.BuildAndStart();
    channel = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
    data = pluginv2::Data::NewStub(channel);
    diagnostics = pluginv2::Diagnostics::NewStub(channel);
    resource = pluginv2::Resource::NewStub(channel);
    stream = pluginv2::Stream::NewStub(channel);
    conversion = pluginv2::ResourceConversion::NewStub(channel);
    admission = pluginv2::AdmissionControl::NewStub(channel);
  }

  ~TestServer() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_.reset();
    services_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool started() const { return server_ != nullptr; }

  // The parsed answer of CollectMetrics.
  Exposition Metrics() {
    grpc::ClientContext ctx;
    pluginv2::CollectMetricsRequest req;
    pluginv2::CollectMetricsResponse resp;
    grpc::Status status = diagnostics->CollectMetrics(&ctx, req, &resp);
    if (!status.ok()) return {};
    Result<Exposition> parsed = ParseExposition(resp.metrics().prometheus());
    return parsed.ok() ? *parsed : Exposition{};
  }

  std::shared_ptr<InstanceManager> manager;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pluginv2::Data::Stub> data;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics;
  std::unique_ptr<pluginv2::Resource::Stub> resource;
  std::unique_ptr<pluginv2::Stream::Stub> stream;
  std::unique_ptr<pluginv2::ResourceConversion::Stub> conversion;
  std::unique_ptr<pluginv2::AdmissionControl::Stub> admission;

 private:
  std::string dir_;
  std::string address_;
  std::unique_ptr<DataSourceServices> services_;
  std::unique_ptr<grpc::Server> server_;
};

// A plugin context naming data source `id`, updated at `updated_ms`.
inline pluginv2::PluginContext PluginContextFor(int64_t id, int64_t updated_ms = 1700000000000) {
  pluginv2::PluginContext ctx;
  ctx.set_orgid(1);
  ctx.set_pluginid("quarnix-datasource");
  ctx.set_pluginversion("1.0.0");
  auto* ds = ctx.mutable_datasourceinstancesettings();
  ds->set_id(id);
  ds->set_uid("uid-" + std::to_string(id));
  ds->set_name("ds-" + std::to_string(id));
  ds->set_url("https://quarn.example");
  ds->set_jsondata("{}");
  ds->set_lastupdatedms(updated_ms);
  return ctx;
}

}  // namespace quarnix::testing

#endif  // QUARNIX_HOST_HOST_TEST_UTIL_H_
