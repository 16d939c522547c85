// The metric families of the host boundary, registered in the process's
// metric registry:
//   plugins_datasource_instances_total  counter  factory calls, failed ones included
//   plugins_active_instances            gauge    instances stored minus those disposed
//   grafana_plugin_request_total        counter  finished host requests, by
//                                                 endpoint, status, status_source
//   grpc_server_started_total, grpc_server_handled_total,
//   grpc_server_msg_received_total, grpc_server_msg_sent_total  counters
//   grpc_server_handling_seconds        histogram
//                                       by grpc_type, grpc_service, grpc_method
//                                       (and grpc_code for handled)
//
// The lifecycle and RPC families are registered on first use of Get();
// "grafana_plugin_request_total" when the first request completes.
//
// Thread-safe: every update is atomic.
#ifndef QUARNIX_HOST_HOST_METRICS_H_
#define QUARNIX_HOST_HOST_METRICS_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "diagnostics/metrics.h"

namespace quarnix {

// The labels of one RPC method.
struct RpcLabels {
  std::string type;  // "unary", "client_stream", "server_stream", "bidi_stream"
  std::string service;
  std::string method;
};

class HostMetrics {
 public:
  static HostMetrics& Get();

  void InstanceCreationStarted();
  void InstanceStored();
  void InstanceRetired();

  void RequestCompleted(std::string_view endpoint, std::string_view status, std::string_view status_source);

  // The series of one RPC method, looked up once per call.
  struct RpcSeries {
    Counter started;
    Counter received;
    Counter sent;
    Histogram handling_seconds;
  };
  RpcSeries Rpc(const RpcLabels& labels);
  // The "grpc_server_handled_total" series of a method and a code name.
  Counter RpcHandled(const RpcLabels& labels, std::string_view code);

 private:
  HostMetrics();
  struct Families;
  Families* families_;  // never freed: metrics live as long as the process
};

// The Prometheus text exposition of every family in the process's registry,
// as CollectMetrics answers it.
Result<std::string> GatherMetricsExposition();

}  // namespace quarnix

#endif  // QUARNIX_HOST_HOST_METRICS_H_
