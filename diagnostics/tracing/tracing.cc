/*
 * Owns the process-wide tracing slot and the steps that fill and drain it. SetupTracing reads the
 * configuration, builds exporter, sampler and propagator, joins them in a Tracing and hands that
 * to InstallTracing; readers then reach it through GlobalTracing(). ShutdownTracing drains the
 * installed object but leaves it in the slot.
 */
#include "diagnostics/tracing/tracing.h"

#include <atomic>

#include "base/strings.h"
#include "diagnostics/log.h"

namespace quarnix::tracing {

namespace {

// A raw pointer that owns its object: ownership enters and leaves only through InstallTracing, and
// no destructor runs for the object at process exit.
std::atomic<Tracing*> g_tracing{nullptr};

Error ProviderError(std::string_view what, const Error& cause) {
  return Error::Wrapf("new trace provider", Error::Wrapf(what, cause));
}

}  // namespace

// Members are built in the order the class declares them, and two steps rely on it: processor_
// takes its copy before `processor` is moved into provider_, and provider_ exists before the
// tracers are made from it.
Tracing::Tracing(std::string_view plugin_id, std::string_view version, std::shared_ptr<Sampler> sampler,
                 SpanLimits limits, std::shared_ptr<BatchSpanProcessor> processor,
                 std::unique_ptr<Propagator> propagator, std::shared_ptr<RemoteSampler> remote)
    : processor_(processor),
      remote_(std::move(remote)),
      provider_(ParentBasedSampler(std::move(sampler)), limits, std::move(processor)),
      propagator_(std::move(propagator)),
      tracer_(provider_.GetTracer(std::string(plugin_id), std::string(version))),
      rpc_tracer_(provider_.GetTracer(std::string(kRpcScopeName), std::string(version))) {}

Error Tracing::Shutdown(Deadline deadline) {
  if (remote_ != nullptr) remote_->Stop();
  return processor_->Shutdown(deadline);
}

// The acquire load pairs with the exchange in InstallTracing, so a thread that sees the pointer
// also sees the finished object behind it.
const Tracing* GlobalTracing() { return g_tracing.load(std::memory_order_acquire); }

std::unique_ptr<Tracing> InstallTracing(std::unique_ptr<Tracing> tracing) {
  return std::unique_ptr<Tracing>(g_tracing.exchange(tracing.release(), std::memory_order_acq_rel));
}

Result<std::shared_ptr<Sampler>> NewRootSampler(const TracingConfig& config) {
  const double param = config.sampler_param;
  const std::string& type = config.sampler_type;
  // Values from 1 up mean on and values from 0 down mean off; whatever lies between is refused, so
  // 0.5 is an error. The default parameter 1.0 with an empty type therefore samples every root.
  if (type.empty() || type == "const") {
    if (param >= 1) return std::shared_ptr<Sampler>(AlwaysOnSampler());
    if (param <= 0) return std::shared_ptr<Sampler>(AlwaysOffSampler());
    return Error::New(StrCat("invalid Param for const SamplerType - must be 0 or 1: ", FormatFixed6(param)));
  }
  if (type == "probabilistic") return std::shared_ptr<Sampler>(TraceIdRatioSampler(param));
  if (type == "rateLimiting") return std::shared_ptr<Sampler>(std::make_shared<RateLimitingSampler>(param));
  if (type == "remote") {
    RemoteSamplerOptions options;
    options.url = config.sampler_remote_url;
    options.service = config.sampler_remote_service_name;
    options.fallback_ratio = param;
    // The poller is not running yet; SetupTracing starts it once the tracing is installed.
    return std::shared_ptr<Sampler>(std::make_shared<RemoteSampler>(std::move(options)));
  }
  return Error::New(StrCat("invalid SamplerType type: ", type));
}

Error SetupTracing(std::string_view plugin_id, const Result<BuildIdentity>& build) {
  const std::optional<TracingConfig> config = ReadTracingConfig(build);
  // Disabled tracing is a success, not an error: nothing is installed and GlobalTracing() stays
  // nullptr.
  if (!config || config->address.empty()) return Error();

  const std::vector<Attribute> resource = ReadResource(plugin_id, build);
  std::string version;
  // The tracers' version is taken from the finished resource, so it matches "service.version" even
  // when that came from the GF_PLUGIN_VERSION fallback.
  for (const Attribute& attribute : resource) {
    if (attribute.key == "service.version") version = std::get<std::string>(attribute.value);
  }
  // Each step that can return an error comes before InstallTracing, so a failed setup leaves the
  // slot as it was.
  Result<std::unique_ptr<OtlpExporter>> exporter = OtlpExporter::New(ReadExporterOptions(config->address), resource);
  if (!exporter.ok()) return ProviderError("new otel exporter", exporter.error());
  Result<std::shared_ptr<Sampler>> sampler = NewRootSampler(*config);
  if (!sampler.ok()) return ProviderError("new otel SamplerType", sampler.error());
  Result<std::unique_ptr<Propagator>> propagator = NewPropagator(config->propagation);
  if (!propagator.ok()) return Error::Wrapf("new propagator format", propagator.error());

  // Null for the other sampler types, which skips both Start below and Stop at shutdown. The cast
  // has to see the root sampler itself, before the Tracing constructor wraps it in the
  // parent-based rule.
  auto remote = std::dynamic_pointer_cast<RemoteSampler>(*sampler);
  auto processor = std::make_shared<BatchSpanProcessor>(std::move(*exporter), ReadBatchOptions());
  InstallTracing(std::make_unique<Tracing>(plugin_id, version, *sampler, ReadSpanLimits(), std::move(processor),
                                           std::move(*propagator), remote));
  if (remote != nullptr) remote->Start();

  DefaultLogger().Info("Tracing enabled");
  DefaultLogger().Debug("Tracing configuration",
                        {"propagation", config->propagation, "samplerType", config->sampler_type, "samplerParam",
                         config->sampler_param, "samplerRemoteURL", config->sampler_remote_url,
                         "samplerRemoteServiceName", config->sampler_remote_service_name});
  return Error();
}

void ShutdownTracing(std::chrono::milliseconds limit) {
  // Loads the pointer without taking it out of the slot, so code still holding the tracing after
  // the shutdown keeps a live object.
  Tracing* tracing = g_tracing.load(std::memory_order_acquire);
  if (tracing == nullptr) return;
  DefaultLogger().Debug("Closing tracing");
  if (Error error = tracing->Shutdown(std::chrono::steady_clock::now() + limit)) {
    DefaultLogger().Error("error while shutting down tracer", {"error", error});
  }
}

}  // namespace quarnix::tracing
