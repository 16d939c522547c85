// The process's tracing: set up once from the environment at start
// (SetupTracing), used by every call, request and search, shut down once
// at the end of serving (ShutdownTracing).
//
// While tracing is disabled (GF_INSTANCE_OTLP_ADDRESS unset or empty)
// GlobalTracing() is nullptr: callers then make no span at all and read or
// write no trace header, so disabled tracing costs one atomic load.
//
// When enabled, a Tracing holds the tracer provider (the sampler inside the
// parent-based rule, the span limits, the batch span processor with its
// "span-exporter" thread, and for the "remote" sampler type the
// "remote-sampler" poller thread), the tracer named with the plugin ID for
// request and outgoing-request spans, the tracer of incoming RPC spans, and
// the propagator. It is one process-wide object, never destroyed while the
// process runs: spans ended after the shutdown are dropped.
//
// Thread-safety: GlobalTracing() and everything reached through it may be
// used from any thread. SetupTracing and ShutdownTracing run on the main
// thread, before serving and after it.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_TRACING_H_
#define QUARNIX_DIAGNOSTICS_TRACING_TRACING_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "diagnostics/tracing/batch_span_processor.h"
#include "diagnostics/tracing/propagation.h"
#include "diagnostics/tracing/remote_sampler.h"
#include "diagnostics/tracing/tracer.h"
#include "diagnostics/tracing/tracing_config.h"

namespace quarnix::tracing {

// The scope name of the incoming RPC spans.
inline constexpr std::string_view kRpcScopeName = "quarnix-datasource/grpc";

class Tracing {
 public:
  // Joins the parts; the provider takes `processor`, and `remote` (may be
  // null) is the remote sampler inside `sampler`, kept to stop its poller.
  Tracing(std::string_view plugin_id, std::string_view version, std::shared_ptr<Sampler> sampler, SpanLimits limits,
          std::shared_ptr<BatchSpanProcessor> processor, std::unique_ptr<Propagator> propagator,
          std::shared_ptr<RemoteSampler> remote = nullptr);

  // Request spans ("sdk.<endpoint>") and outgoing-request spans.
  const Tracer& tracer() const { return tracer_; }
  // Incoming RPC spans.
  const Tracer& rpc_tracer() const { return rpc_tracer_; }
  const Propagator& propagator() const { return *propagator_; }
  BatchSpanProcessor& processor() const { return *processor_; }

  // Stops the remote sampler's poller, exports what is queued and stops the
  // exporter; an error when that is not done by `deadline`.
  Error Shutdown(Deadline deadline);

 private:
  std::shared_ptr<BatchSpanProcessor> processor_;
  std::shared_ptr<RemoteSampler> remote_;
  TracerProvider provider_;
  std::unique_ptr<Propagator> propagator_;
  Tracer tracer_;
  Tracer rpc_tracer_;
};

// The installed tracing; nullptr while tracing is disabled.
const Tracing* GlobalTracing();

// Installs `tracing` as the process's (tests: nullptr uninstalls); returns
// the one installed before. Callers that may still hold the old one must be
// done with it before the caller destroys it.
std::unique_ptr<Tracing> InstallTracing(std::unique_ptr<Tracing> tracing);

// The root sampler of a sampler type and parameter ("const" or "",
// "probabilistic", "rateLimiting", "remote" with `remote_url` and
// `service`), not yet inside the parent-based rule. Errors:
//   invalid Param for const SamplerType - must be 0 or 1: <param as %f>
//   invalid SamplerType type: <type>
Result<std::shared_ptr<Sampler>> NewRootSampler(const TracingConfig& config);

// Sets tracing up from the environment, as the plugin starts: reads the
// configuration (tracing_config.h) and, with a non-empty address, builds the
// resource, the exporter, the sampler, the provider and the propagator,
// installs them and writes the info record "Tracing enabled" and the debug
// record "Tracing configuration". Errors (the process ends with them):
//   new trace provider: new otel exporter: <why>
//   new trace provider: new otel SamplerType: <why>
//   new propagator format: unsupported OpenTelemetry propagator: "<entry>"
Error SetupTracing(std::string_view plugin_id, const Result<BuildIdentity>& build);

// At the end of serving, when tracing is enabled: writes the debug record
// "Closing tracing", exports what is queued and stops the exporter within
// `limit` (5 s); on failure or timeout writes the error record "error while
// shutting down tracer" with "error". Does nothing while disabled.
void ShutdownTracing(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_TRACING_H_
