/*
 * Registers the host's metric families in the default registry and turns events and label values
 * into updates of them. The constructor fills one set of family handles, which the instance and
 * RPC methods share through Get; the request counter stands apart as a static of its own method.
 * The RPC methods return series for the caller to update, while the instance and request methods
 * update theirs at once. Reading back goes through the registry, not through these handles.
 */
#include "host/host_metrics.h"

namespace quarnix {

namespace {

// Rpc and RpcHandled pass their values in this order, so a reordering here must be made there too.
const std::vector<std::string> kRpcLabels = {"grpc_type", "grpc_service", "grpc_method"};

// A family that cannot be registered (a conflicting definition under the
// same name) leaves a handle that discards its updates; serving goes on.
template <typename Family>
Family OrDiscard(Result<Family> family) {
  return family.ok() ? *family : Family();
}

}  // namespace

struct HostMetrics::Families {
  CounterFamily datasource_instances_total;
  GaugeFamily active_instances;
  CounterFamily rpc_started;
  CounterFamily rpc_handled;
  CounterFamily rpc_received;
  CounterFamily rpc_sent;
  HistogramFamily rpc_handling_seconds;
};

HostMetrics::HostMetrics() : families_(new Families()) {
  MetricRegistry& registry = DefaultRegistry();
  families_->datasource_instances_total = OrDiscard(registry.RegisterCounter(
      "plugins_datasource_instances_total", "The total number of data source instances created"));
  families_->active_instances =
      OrDiscard(registry.RegisterGauge("plugins_active_instances", "The number of active plugin instances"));
  families_->rpc_started = OrDiscard(
      registry.RegisterCounter("grpc_server_started_total", "Total number of RPCs started on the server.", kRpcLabels));
  std::vector<std::string> handled_labels = kRpcLabels;
  // Last, because RpcHandled passes the code as its fourth value.
  handled_labels.push_back("grpc_code");
  families_->rpc_handled = OrDiscard(registry.RegisterCounter(
      "grpc_server_handled_total", "Total number of RPCs completed on the server, regardless of success or failure.",
      handled_labels));
  families_->rpc_received = OrDiscard(registry.RegisterCounter(
      "grpc_server_msg_received_total", "Total number of RPC stream messages received on the server.", kRpcLabels));
  families_->rpc_sent = OrDiscard(registry.RegisterCounter(
      "grpc_server_msg_sent_total", "Total number of gRPC stream messages sent by the server.", kRpcLabels));
  // The bounds are upper limits in seconds, in ascending order: a call of 0.03 s exceeds 0.025 and
  // is first counted under 0.05, and one longer than 10 s exceeds every bound listed.
  families_->rpc_handling_seconds = OrDiscard(registry.RegisterHistogram(
      "grpc_server_handling_seconds",
      "Histogram of response latency (seconds) of gRPC that had been application-level handled by the server.",
      kRpcLabels, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
}

HostMetrics& HostMetrics::Get() {
  static HostMetrics* metrics = new HostMetrics();  // lives as long as the process
  return *metrics;
}

void HostMetrics::InstanceCreationStarted() { families_->datasource_instances_total.WithLabels().Inc(); }
void HostMetrics::InstanceStored() { families_->active_instances.WithLabels().Inc(); }
void HostMetrics::InstanceRetired() { families_->active_instances.WithLabels().Dec(); }

// The static is initialised by one thread even when several first requests finish together; the
// others wait and then share the handle. A registration that fails is not tried again, so later
// updates are discarded for the life of the process.
void HostMetrics::RequestCompleted(std::string_view endpoint, std::string_view status, std::string_view status_source) {
  // Registered with the first finished request.
  static const CounterFamily kRequests = OrDiscard(DefaultRegistry().RegisterCounter(
      "grafana_plugin_request_total", "The total amount of plugin requests", {"endpoint", "status", "status_source"}));
  kRequests.WithLabels({endpoint, status, status_source}).Inc();
}

HostMetrics::RpcSeries HostMetrics::Rpc(const RpcLabels& labels) {
  std::initializer_list<std::string_view> values = {labels.type, labels.service, labels.method};
  return RpcSeries{families_->rpc_started.WithLabels(values), families_->rpc_received.WithLabels(values),
                   families_->rpc_sent.WithLabels(values), families_->rpc_handling_seconds.WithLabels(values)};
}

Counter HostMetrics::RpcHandled(const RpcLabels& labels, std::string_view code) {
  return families_->rpc_handled.WithLabels({labels.type, labels.service, labels.method, code});
}

Result<std::string> GatherMetricsExposition() { return DefaultRegistry().Gather(); }

}  // namespace quarnix
