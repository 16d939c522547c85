// The tracing configuration, read once from the environment at start.
//
// The plugin's own variables (ReadTracingConfig): GF_INSTANCE_OTLP_ADDRESS
// (host:port of the collector; tracing is on when it is non-empty), and,
// read only when the address variable is set, even empty:
//   GF_INSTANCE_OTLP_PROPAGATION        "w3c", "jaeger" or a list of both
//   GF_INSTANCE_OTLP_SAMPLER_TYPE       "const" (or empty), "probabilistic",
//                                       "rateLimiting", "remote"
//   GF_INSTANCE_OTLP_SAMPLER_PARAM      a decimal number; unset or unreadable
//                                       gives 1.0 and the warning record
//                                       "Could not parse sampler param to
//                                       float, defaulting to 1.0"
//   GF_INSTANCE_OTLP_SAMPLER_REMOTE_URL the remote sampler's strategy URL
// The remote sampler's service name is the build's plugin ID for the type
// "remote" (when the build information is unavailable: "grafana-plugin" and
// the warning "Could not get build info for remote sampler service name"),
// empty otherwise.
//
// The standard OpenTelemetry SDK variables, with OpenTelemetry's documented
// defaults (an unreadable value keeps the default and is reported as a
// plain-text line on the log stream):
//   OTEL_BSP_SCHEDULE_DELAY (5000 ms), OTEL_BSP_EXPORT_TIMEOUT (30000 ms),
//   OTEL_BSP_MAX_QUEUE_SIZE (2048), OTEL_BSP_MAX_EXPORT_BATCH_SIZE (512,
//   never more than the queue size);
//   OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT, OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT and
//   OTEL_LINK_ATTRIBUTE_COUNT_LIMIT (each else OTEL_ATTRIBUTE_COUNT_LIMIT,
//   else 128), OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT (else
//   OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT, else none), OTEL_SPAN_EVENT_COUNT_LIMIT
//   and OTEL_SPAN_LINK_COUNT_LIMIT (128);
//   OTEL_EXPORTER_OTLP_TRACES_HEADERS, else OTEL_EXPORTER_OTLP_HEADERS
//   (key=value pairs separated by commas, percent-encoded); ..._COMPRESSION
//   ("gzip" or "none"); ..._TIMEOUT (10000 ms);
//   OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME for the resource, where
//   they lose to the plugin's own attributes.
// The collector address, the plain-text transport and the sampler come from
// the plugin's variables only.
//
// Thread-safety: reads the environment; call at start-up, before other
// threads change it.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_TRACING_CONFIG_H_
#define QUARNIX_DIAGNOSTICS_TRACING_TRACING_CONFIG_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "diagnostics/tracing/batch_span_processor.h"
#include "diagnostics/tracing/otlp_exporter.h"
#include "diagnostics/tracing/span.h"

namespace quarnix::tracing {

struct TracingConfig {
  std::string address;
  std::string propagation;
  std::string sampler_type;
  double sampler_param = 1.0;
  std::string sampler_remote_url;
  std::string sampler_remote_service_name;
};

// What the build information tells tracing.
struct BuildIdentity {
  std::string plugin_id;
  std::string version;
};

// The configuration; nullopt when GF_INSTANCE_OTLP_ADDRESS is unset. Writes
// the warnings above through the default logger.
std::optional<TracingConfig> ReadTracingConfig(const Result<BuildIdentity>& build);

// A sampler parameter as Go's strconv.ParseFloat reads it; the error says
// `parsing "<text>": invalid syntax` or `... value out of range`.
Result<double> ParseSamplerParam(std::string_view text);

BatchOptions ReadBatchOptions();
SpanLimits ReadSpanLimits();
// The exporter's options for `address`.
OtlpExporterOptions ReadExporterOptions(std::string address);

// The resource: "service.name" (`plugin_id`), "service.version" (the
// build's version, else GF_PLUGIN_VERSION, else empty; a debug record
// "Failed to get build info" when the build information is unavailable),
// the telemetry-SDK attributes and "process.runtime.description", then the
// attributes of OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME whose keys
// are not taken yet.
std::vector<Attribute> ReadResource(std::string_view plugin_id, const Result<BuildIdentity>& build);

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_TRACING_CONFIG_H_
