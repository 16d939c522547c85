/*
 * Counts and times server calls through a gRPC interceptor. For an incoming call the factory looks
 * the method up in the service directory and, if it is known, builds an interceptor whose
 * constructor counts the call as started. From then on Intercept runs at the call's hook points,
 * adding to the message counters and, when the status goes out, counting the outcome and observing
 * the time taken.
 */
#include "host/rpc_metrics.h"

#include <chrono>
#include <string>

#include "base/happens_before.h"
#include "base/strings.h"
#include "host/host_metrics.h"

namespace quarnix {

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

std::string_view KindLabel(ServerRpcInfo::Type type) {
  switch (type) {
    case ServerRpcInfo::Type::UNARY: return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING: return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING: return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING: break;
  }
  return "bidi_stream";
}

class RpcMetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  // series_ is looked up from labels_, not from the parameter, which has been moved from by then;
  // labels_ must therefore stay declared before series_.
  RpcMetricsInterceptor(RpcLabels labels, bool unary)
      : labels_(std::move(labels)),
        series_(HostMetrics::Get().Rpc(labels_)),
        unary_(unary),
        start_(std::chrono::steady_clock::now()) {
    series_.started.Inc();
  }

  // gRPC calls each hook point of a call on whichever of its threads is
  // ready; the hook points of one call come one after the other.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    QUARNIX_HAPPENS_AFTER(this);
    // One run of Intercept can cover several hook points, such as the response and the status of a
    // unary call, so these are separate tests and not alternatives.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      series_.received.Inc();
    }
    if (!unary_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      series_.sent.Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && !handled_) {
      handled_ = true;
      // A unary call's one response counts as sent whatever the outcome.
      if (unary_) series_.sent.Inc();
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      // The code is known only now, so this counter is looked up here and not kept in series_. The
      // time is in seconds: 250 ms is observed as 0.25.
      HostMetrics::Get().RpcHandled(labels_, GrpcCodeName(methods->GetSendStatus().error_code())).Inc();
      series_.handling_seconds.Observe(elapsed.count());
    }
    QUARNIX_HAPPENS_BEFORE(this);
    // Proceed lets the call go on, and the next hook point may then run on another thread, so no
    // member is touched after it.
    methods->Proceed();
  }

 private:
  RpcLabels labels_;
  HostMetrics::RpcSeries series_;
  bool unary_;
  bool handled_ = false;
  std::chrono::steady_clock::time_point start_;
};

class RpcMetricsFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit RpcMetricsFactory(const ServiceDirectory* directory) : directory_(directory) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    std::string_view full_method = info->method();
    std::string_view service;
    std::string_view method;
    if (!directory_->HasMethod(full_method) || !ServiceDirectory::SplitMethod(full_method, &service, &method)) {
      return nullptr;  // answered as an unknown method; not counted
    }
    RpcLabels labels{std::string(KindLabel(info->type())), std::string(service), std::string(method)};
    // gRPC takes ownership of the returned interceptor and deletes it with the call.
    auto* interceptor = new RpcMetricsInterceptor(std::move(labels), info->type() == ServerRpcInfo::Type::UNARY);
    QUARNIX_HAPPENS_BEFORE(interceptor);
    return interceptor;
  }

 private:
  const ServiceDirectory* directory_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewRpcMetricsInterceptorFactory(
    const ServiceDirectory* directory) {
  return std::make_unique<RpcMetricsFactory>(directory);
}

}  // namespace quarnix
