#include "host/services.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <functional>
#include <optional>

#include "backend.grpc.pb.h"
#include "base/happens_before.h"
#include "base/strings.h"
#include "base/trace_events.h"
#include "diagnostics/log.h"
#include "diagnostics/tracing/active_span.h"
#include "host/call_executor.h"
#include "host/host_metrics.h"
#include "host/panic_guard.h"
#include "host/protocol.h"
#include "host/query_data_wire.h"
#include "host/request_tracker.h"
#include "host/rpc_metrics.h"
#include "host/rpc_tracing.h"
#include "host/service_directory.h"

namespace quarnix {

namespace {

using CallWork = std::function<grpc::Status(const Context&)>;

Error Unimplemented() {
  return Error::WithGrpcStatus(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED), "unimplemented");
}

std::string ToString(grpc::string_ref s) { return std::string(s.data(), s.size()); }

// The call context of one RPC: its deadline, metadata, tenant and endpoint.
std::shared_ptr<Context> NewCallContext(const grpc::CallbackServerContext& server_ctx, std::string endpoint) {
  std::shared_ptr<Context> ctx;
  auto grpc_deadline = server_ctx.deadline();
  if (grpc_deadline == std::chrono::system_clock::time_point::max()) {
    ctx = Context::WithCancel(Context::Background());
  } else {
    // The host's deadline is on the wall clock; contexts measure on the steady one.
    auto remaining = grpc_deadline - std::chrono::system_clock::now();
    auto steady_deadline = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(remaining);
    ctx = Context::WithDeadline(Context::Background(), steady_deadline);
  }
  for (const auto& [key, value] : server_ctx.client_metadata()) {
    ctx->metadata.emplace(AsciiLower(std::string_view(key.data(), key.size())), ToString(value));
  }
  // Metadata keys arrive in lower case; the first value counts, an empty one means none.
  auto tenant = ctx->metadata.find("tenantid");
  if (tenant != ctx->metadata.end()) ctx->tenant_id = tenant->second;
  ctx->endpoint = std::move(endpoint);
  return ctx;
}

// How close to its deadline a cancelled call counts as one whose deadline
// passed. The host ends a call at its own deadline, which comes a little
// before ours: ours was measured from when the call arrived.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(50);

// The host's cancellation of a call ends its context. A call that reached its
// deadline is left to end by the deadline, so that it reports the deadline
// error rather than a cancellation.
void CancelCall(const grpc::CallbackServerContext& server_ctx, Context& ctx) {
  auto deadline = server_ctx.deadline();
  if (deadline != std::chrono::system_clock::time_point::max() &&
      std::chrono::system_clock::now() + kDeadlineSlack >= deadline) {
    return;
  }
  ctx.Cancel();
}

// One host call, unary or server-streaming (`Reactor` is the RPC library's
// reactor of that kind), served on the executor under the panic guard, with
// the call's incoming RPC span (when tracing is on) active on the thread
// that serves it. The streaming calls of this plugin only ever end with a
// status, so both kinds take the same steps. Deletes itself when gRPC is
// done with it.
template <typename Reactor>
class ExecutedCall final : public Reactor {
 public:
  ExecutedCall(grpc::CallbackServerContext* server_ctx, std::string endpoint)
      : server_ctx_(server_ctx),
        ctx_(NewCallContext(*server_ctx, std::move(endpoint))),
        rpc_span_(IncomingRpcSpanOf(server_ctx)) {
    QUARNIX_HAPPENS_BEFORE(this);  // gRPC calls OnCancel and OnDone on threads of its own
  }

  void Start(CallExecutor& executor, CallWork work) {
    const Error refused = executor.Run([this, work = std::move(work)] {
      grpc::Status status;
      {
        std::optional<tracing::ActiveSpanScope> active;
        if (rpc_span_) active.emplace(rpc_span_->context, rpc_span_->name, /*local_root=*/true);
        status = RunGuarded([&] { return work(*ctx_); });
      }
      QUARNIX_HAPPENS_BEFORE(this);
      this->Finish(status);  // `this` may be gone after this line
    });
    if (refused) {
      // No thread to be had: the call ends here, on the RPC library's
      // thread, and the calls after it are tried afresh.
      DefaultLogger().Error("cannot serve the call", {"endpoint", ctx_->endpoint, "error", refused});
      QUARNIX_HAPPENS_BEFORE(this);
      this->Finish(
          grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, StrCat("cannot serve the call: ", refused.message())));
    }
  }

  void OnCancel() override {
    QUARNIX_HAPPENS_AFTER(this);
    CancelCall(*server_ctx_, *ctx_);
  }
  void OnDone() override {
    QUARNIX_HAPPENS_AFTER(this);
    delete this;
  }

 private:
  grpc::CallbackServerContext* server_ctx_;
  std::shared_ptr<Context> ctx_;
  std::optional<IncomingRpcSpan> rpc_span_;
};

// Answers every call the server has no method for.
class UnknownMethodService final : public grpc::CallbackGenericService {
 public:
  explicit UnknownMethodService(const ServiceDirectory* directory) : directory_(directory) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Refusal final : public grpc::ServerGenericBidiReactor {
     public:
      explicit Refusal(grpc::Status status) { Finish(std::move(status)); }
      void OnDone() override { delete this; }
    };
    return new Refusal(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, Describe(ctx->method())));
  }

 private:
  std::string Describe(std::string_view full_method) const {
    std::string_view service;
    std::string_view method;
    if (!ServiceDirectory::SplitMethod(full_method, &service, &method)) {
      return StrCat("malformed method name: ", GoQuote(full_method));
    }
    if (directory_->HasService(service)) return StrCat("unknown method ", method, " for service ", service);
    return StrCat("unknown service ", service);
  }

  const ServiceDirectory* directory_;
};

// The steps the calls of the five services share: every call is served the
// same way (ExecutedCall), and every operation that the instances do not
// offer is refused the same way.
class Dispatch {
 public:
  Dispatch(InstanceManager& instances, CallExecutor& executor) : instances_(instances), executor_(executor) {}

  InstanceManager& instances() { return instances_; }

  // Serves a call of the method whose endpoint name is `endpoint` on the
  // executor: `work` does it, with the call's context, and gives its status.
  template <typename Reactor = grpc::ServerUnaryReactor>
  Reactor* Serve(grpc::CallbackServerContext* server_ctx, std::string endpoint, CallWork work) {
    auto* call = new ExecutedCall<Reactor>(server_ctx, std::move(endpoint));
    call->Start(executor_, std::move(work));
    return call;
  }

  // Serves a call of an operation that this plugin's instances do not offer
  // (resource calls, streams): see Refused. `wire` lives as long as the call.
  template <typename Reactor = grpc::ServerUnaryReactor>
  Reactor* Refuse(grpc::CallbackServerContext* server_ctx, std::string endpoint, const pluginv2::PluginContext& wire) {
    return Serve<Reactor>(server_ctx, std::move(endpoint),
                          [this, &wire](const Context& ctx) { return Refused(ctx, wire); });
  }

  // For the operations that this plugin's instances do not offer (resource
  // calls, streams, query conversion): the instance is obtained, and so
  // created or refreshed, then the call ends with "unimplemented". The
  // Instance interface has no handlers for these operations, so the answer
  // does not depend on the instance.
  grpc::Status Refused(const Context& ctx, const pluginv2::PluginContext& wire) {
    Result<RequestContext> request = DecodePluginContext(wire);
    if (!request.ok()) return StatusFromError(request.error());
    RequestTracker tracker(ctx, *request);
    Error error = ObtainAndRefuse(ctx, *request);
    tracker.Finish(error);
    return StatusFromError(error);
  }

  Error ObtainAndRefuse(const Context& ctx, const RequestContext& request) {
    Result<std::shared_ptr<Instance>> instance = instances_.Get(ctx, request);
    if (!instance.ok()) return instance.error();
    return Unimplemented();
  }

 private:
  InstanceManager& instances_;
  CallExecutor& executor_;
};

// QueryData takes and answers raw bytes so that the answer's frames reach
// the wire without being copied into a message (query_data_wire.h). The
// request is read as gRPC reads a message; one that cannot be read gets
// the answer gRPC gives then (UNIMPLEMENTED, no message).
class DataService final : public pluginv2::Data::WithRawCallbackMethod_QueryData<pluginv2::Data::CallbackService> {
 public:
  explicit DataService(Dispatch& dispatch) : dispatch_(dispatch) {}

  grpc::ServerUnaryReactor* QueryData(grpc::CallbackServerContext* server_ctx, const grpc::ByteBuffer* req,
                                      grpc::ByteBuffer* resp) override {
    auto wire = std::make_shared<pluginv2::QueryDataRequest>();
    grpc::ByteBuffer bytes(*req);
    if (!grpc::SerializationTraits<pluginv2::QueryDataRequest>::Deserialize(&bytes, wire.get()).ok()) return nullptr;
    return dispatch_.Serve(server_ctx, "queryData",
                           [this, wire, resp](const Context& ctx) { return Serve(ctx, *wire, resp); });
  }

 private:
  grpc::Status Serve(const Context& ctx, const pluginv2::QueryDataRequest& wire, grpc::ByteBuffer* out) {
    TraceScope trace("call queryData");
    Result<HostQueryRequest> request = DecodeQueryDataRequest(wire);
    if (!request.ok()) return StatusFromError(request.error());
    RequestTracker tracker(ctx, request->pluginContext);
    Result<HostQueryResponse> response = Run(ctx, *request);
    tracker.FinishQuery(response.error(), response.ok() ? &*response : nullptr);
    if (!response.ok()) return StatusFromError(response.error());
    Result<QueryDataWire> encoded = QueryDataWire::Encode(std::move(*response));
    if (!encoded.ok()) return StatusFromError(encoded.error());
    grpc::ByteBuffer bytes = std::move(*encoded).ToByteBuffer();
    out->Swap(&bytes);
    return grpc::Status::OK;
  }

  Result<HostQueryResponse> Run(const Context& ctx, const HostQueryRequest& request) {
    Result<std::shared_ptr<Instance>> instance = dispatch_.instances().Get(ctx, request.pluginContext);
    if (!instance.ok()) return instance.error();
    QueryDataHandler* handler = (*instance)->AsQueryDataHandler();
    if (handler == nullptr) return Unimplemented();
    return handler->QueryData(ctx, request);
  }

  Dispatch& dispatch_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::CallbackService {
 public:
  explicit DiagnosticsService(Dispatch& dispatch) : dispatch_(dispatch) {}

  grpc::ServerUnaryReactor* CheckHealth(grpc::CallbackServerContext* server_ctx,
                                        const pluginv2::CheckHealthRequest* req,
                                        pluginv2::CheckHealthResponse* resp) override {
    return dispatch_.Serve(server_ctx, "checkHealth",
                           [this, req, resp](const Context& ctx) { return Serve(ctx, *req, resp); });
  }

  // Not a host request of its own: no instance, no tracker, answered at once.
  grpc::ServerUnaryReactor* CollectMetrics(grpc::CallbackServerContext* server_ctx,
                                           const pluginv2::CollectMetricsRequest*,
                                           pluginv2::CollectMetricsResponse* resp) override {
    grpc::ServerUnaryReactor* reactor = server_ctx->DefaultReactor();
    reactor->Finish(RunGuarded([resp] {
      Result<std::string> exposition = GatherMetricsExposition();
      if (!exposition.ok()) return StatusFromError(exposition.error());
      resp->mutable_metrics()->set_prometheus(std::move(*exposition));
      return grpc::Status::OK;
    }));
    return reactor;
  }

 private:
  grpc::Status Serve(const Context& ctx, const pluginv2::CheckHealthRequest& wire, pluginv2::CheckHealthResponse* out) {
    TraceScope trace("call checkHealth");
    Result<HealthRequest> request = DecodeCheckHealthRequest(wire);
    if (!request.ok()) return StatusFromError(request.error());
    RequestTracker tracker(ctx, request->pluginContext);
    Error error;
    HealthResult result = Run(ctx, *request, &error);
    tracker.Finish(error);
    // The error wins over a result that came with it.
    if (error) return StatusFromError(error);
    if (Error encode = EncodeHealthResult(result, out)) return StatusFromError(encode);
    return grpc::Status::OK;
  }

  HealthResult Run(const Context& ctx, const HealthRequest& request, Error* error) {
    Result<std::shared_ptr<Instance>> instance = dispatch_.instances().Get(ctx, request.pluginContext);
    if (!instance.ok()) return HealthResult{HealthStatus::kError, instance.error().message(), {}};
    CheckHealthHandler* handler = (*instance)->AsCheckHealthHandler();
    if (handler == nullptr) {
      *error = Unimplemented();
      return {};
    }
    return handler->CheckHealth(ctx, request, error);
  }

  Dispatch& dispatch_;
};

class ResourceService final : public pluginv2::Resource::CallbackService {
 public:
  explicit ResourceService(Dispatch& dispatch) : dispatch_(dispatch) {}

  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* CallResource(
      grpc::CallbackServerContext* server_ctx, const pluginv2::CallResourceRequest* req) override {
    return dispatch_.Refuse<grpc::ServerWriteReactor<pluginv2::CallResourceResponse>>(server_ctx, "callResource",
                                                                                      req->plugincontext());
  }

 private:
  Dispatch& dispatch_;
};

class StreamService final : public pluginv2::Stream::CallbackService {
 public:
  explicit StreamService(Dispatch& dispatch) : dispatch_(dispatch) {}

  grpc::ServerUnaryReactor* SubscribeStream(grpc::CallbackServerContext* server_ctx,
                                            const pluginv2::SubscribeStreamRequest* req,
                                            pluginv2::SubscribeStreamResponse*) override {
    return dispatch_.Refuse(server_ctx, "subscribeStream", req->plugincontext());
  }

  grpc::ServerUnaryReactor* PublishStream(grpc::CallbackServerContext* server_ctx,
                                          const pluginv2::PublishStreamRequest* req,
                                          pluginv2::PublishStreamResponse*) override {
    return dispatch_.Refuse(server_ctx, "publishStream", req->plugincontext());
  }

  grpc::ServerWriteReactor<pluginv2::StreamPacket>* RunStream(grpc::CallbackServerContext* server_ctx,
                                                              const pluginv2::RunStreamRequest* req) override {
    return dispatch_.Refuse<grpc::ServerWriteReactor<pluginv2::StreamPacket>>(server_ctx, "runStream",
                                                                              req->plugincontext());
  }

 private:
  Dispatch& dispatch_;
};

class ConversionService final : public pluginv2::ResourceConversion::CallbackService {
 public:
  explicit ConversionService(Dispatch& dispatch) : dispatch_(dispatch) {}

  grpc::ServerUnaryReactor* ConvertObjects(grpc::CallbackServerContext* server_ctx,
                                           const pluginv2::ConversionRequest* req,
                                           pluginv2::ConversionResponse*) override {
    return dispatch_.Serve(server_ctx, "convertObjects", [this, req](const Context& ctx) { return Serve(ctx, *req); });
  }

 private:
  grpc::Status Serve(const Context& ctx, const pluginv2::ConversionRequest& wire) {
    Result<RequestContext> request = DecodePluginContext(wire.plugincontext());
    if (!request.ok()) return StatusFromError(request.error());
    RequestTracker tracker(ctx, *request);
    Error error;
    // Without objects there is nothing to convert and no instance to ask:
    // the answer is an empty response.
    if (wire.objects_size() > 0) {
      error = CheckConversionObjects(wire);
      if (error.ok()) {
        error = dispatch_.ObtainAndRefuse(ctx, *request);
      }
    }
    tracker.Finish(error);
    return error ? StatusFromError(error) : grpc::Status::OK;
  }

  Dispatch& dispatch_;
};

}  // namespace

struct DataSourceServices::Impl {
  explicit Impl(std::shared_ptr<InstanceManager> manager)
      : instances(std::move(manager)),
        dispatch(*instances, executor),
        data(dispatch),
        diagnostics(dispatch),
        resource(dispatch),
        stream(dispatch),
        conversion(dispatch),
        unknown(&directory) {}

  std::shared_ptr<InstanceManager> instances;
  ServiceDirectory directory;
  CallExecutor executor;  // destroyed after the services: waits for their calls
  Dispatch dispatch;
  DataService data;
  DiagnosticsService diagnostics;
  ResourceService resource;
  StreamService stream;
  ConversionService conversion;
  UnknownMethodService unknown;
};

DataSourceServices::DataSourceServices(std::shared_ptr<InstanceManager> instances)
    : impl_(std::make_unique<Impl>(std::move(instances))) {
  HostMetrics::Get();  // the RPC families exist from the server's creation
}

DataSourceServices::~DataSourceServices() = default;

void DataSourceServices::Register(grpc::ServerBuilder& builder) {
  builder.RegisterService(&impl_->data);
  builder.RegisterService(&impl_->diagnostics);
  builder.RegisterService(&impl_->resource);
  builder.RegisterService(&impl_->stream);
  builder.RegisterService(&impl_->conversion);
  builder.RegisterCallbackGenericService(&impl_->unknown);
  builder.SetOption(impl_->directory.Option());
}

std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
DataSourceServices::InterceptorFactories() {
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
  // Tracing observes every call, so it comes first; then the metrics.
  if (auto tracing = NewRpcTracingInterceptorFactory(&impl_->directory)) factories.push_back(std::move(tracing));
  factories.push_back(NewRpcMetricsInterceptorFactory(&impl_->directory));
  return factories;
}

std::unique_ptr<DataSourceServices> RegisterDataSourceServices(grpc::ServerBuilder& builder,
                                                               std::shared_ptr<InstanceManager> instances) {
  auto services = std::make_unique<DataSourceServices>(std::move(instances));
  services->Register(builder);
  builder.experimental().SetInterceptorCreators(services->InterceptorFactories());
  return services;
}

}  // namespace quarnix
