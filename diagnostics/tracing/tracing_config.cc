/*
 * Turns environment variables into the option structs that SetupTracing passes on. Each reader
 * starts from a struct's defaults and overwrites only what it can read, so a bad value is reported
 * and never stops the start-up. Whole numbers go through WholeNumber, while header and resource
 * lists share KeyValueList. Nothing is cached: each call reads the environment again.
 */
#include "diagnostics/tracing/tracing_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/env.h"
#include "base/strings.h"
#include "base/version.h"
#include "diagnostics/log.h"

namespace quarnix::tracing {

namespace {

constexpr std::string_view kDefaultRemoteServiceName = "grafana-plugin";

// Quoting keeps the value apart from the reason, as in: tracing: ignoring
// OTEL_BSP_MAX_QUEUE_SIZE="0": not a whole number of at least 1.
void ReportIgnored(std::string_view name, std::string_view value, std::string_view why) {
  WritePlainLogLine(StrCat("tracing: ignoring ", name, "=", GoQuote(value), ": ", why));
}

// A whole number of at least `min` from the first of `names` that is set
// and not empty; `otherwise` when none is or it is unreadable (reported).
std::optional<long long> WholeNumber(std::initializer_list<const char*> names, long long min) {
  // An empty variable passes the search on to the next name, but an unreadable one ends it. With
  // OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT="x" and OTEL_ATTRIBUTE_COUNT_LIMIT="64" the result is nullopt,
  // not 64, and the caller keeps its default.
  for (const char* name : names) {
    std::optional<std::string> value = EnvVar(name);
    if (!value || value->empty()) continue;
    long long number = 0;
    if (!ParseInt64(*value, number) || number < min) {
      ReportIgnored(name, *value, StrCat("not a whole number of at least ", min));
      return std::nullopt;
    }
    return number;
  }
  return std::nullopt;
}

std::string_view TrimBlanks(std::string_view s) { return TrimSpace(s); }

// The key=value pairs of an OpenTelemetry list variable (headers, resource
// attributes): trimmed keys, percent-decoded values; malformed entries are
// reported and skipped.
std::vector<std::pair<std::string, std::string>> KeyValueList(std::string_view name, std::string_view list) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // Moving start to end + 1 ends the loop: for "a=1,b=2" it goes 0, 4, 8, and 8 is past the size
  // of 7. A trailing comma or an empty list only costs one pass over an empty entry, which is
  // skipped without a report.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = TrimBlanks(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    // Only the first "=" splits, so "k=a=b" gives the value "a=b".
    const size_t eq = entry.find('=');
    std::optional<std::string> value;
    // Splitting and trimming happen before decoding, so a comma or an outer blank belonging to the
    // value survives only when written as %2C or %20. Keys are not decoded.
    if (eq != std::string_view::npos) value = PercentDecode(TrimBlanks(entry.substr(eq + 1)));
    const std::string_view key = eq == std::string_view::npos ? "" : TrimBlanks(entry.substr(0, eq));
    if (key.empty() || !value) {
      ReportIgnored(name, entry, "not key=value");
      continue;
    }
    pairs.emplace_back(std::string(key), std::move(*value));
  }
  return pairs;
}

// gRPC metadata keys: lower-case letters, digits, "-", "_" and "."; values
// printable ASCII.
bool ValidMetadata(const std::string& key, const std::string& value) {
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  for (char c : value) {
    // Bytes from 0x80 up fail whether char is signed or not: they are negative in the one case and
    // above 0x7e in the other.
    if (c < 0x20 || c > 0x7e) return false;
  }
  // gRPC reserves the "grpc-" prefix for its own metadata. An empty value is accepted, an empty
  // key is not.
  return !key.empty() && !key.starts_with("grpc-");
}

}  // namespace

Result<double> ParseSamplerParam(std::string_view text) {
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  const auto invalid = [&] { return Error::New(StrCat("parsing ", GoQuote(text), ": invalid syntax")); };
  // strtod by itself would skip leading blanks and may accept forms such as "nan(1)", so these are
  // refused before it runs.
  if (copy.empty() || IsAsciiSpace(copy.front()) || copy.find('(') != std::string::npos) return invalid();
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE could
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text must be used up: "0.5x" stops at the "x" and is invalid.
  if (end != copy.c_str() + copy.size()) return invalid();
  // ERANGE can also mean underflow, so the infinity test limits the error to overflow: "1e999"
  // fails, while "1e-999" returns strtod's tiny or zero result. A literal "inf" sets no ERANGE and
  // is returned as infinity.
  if (errno == ERANGE && std::isinf(value)) {
    return Error::New(StrCat("parsing ", GoQuote(text), ": value out of range"));
  }
  return value;
}

std::optional<TracingConfig> ReadTracingConfig(const Result<BuildIdentity>& build) {
  std::optional<std::string> address = EnvVar("GF_INSTANCE_OTLP_ADDRESS");
  // Only an unset variable stops here. A set but empty one still has the rest read, warnings
  // included, and SetupTracing then treats it as disabled.
  if (!address) return std::nullopt;
  TracingConfig config;
  config.address = std::move(*address);
  config.propagation = EnvOrEmpty("GF_INSTANCE_OTLP_PROPAGATION");
  config.sampler_type = EnvOrEmpty("GF_INSTANCE_OTLP_SAMPLER_TYPE");
  const std::string param = EnvOrEmpty("GF_INSTANCE_OTLP_SAMPLER_PARAM");
  // An unset parameter arrives as empty text, which ParseSamplerParam refuses, so it takes the
  // warning branch too and the struct's 1.0 stands.
  if (Result<double> parsed = ParseSamplerParam(param); parsed.ok()) {
    config.sampler_param = *parsed;
  } else {
    DefaultLogger().Warn("Could not parse sampler param to float, defaulting to 1.0",
                         {"samplerParam", param, "error", parsed.error()});
  }
  config.sampler_remote_url = EnvOrEmpty("GF_INSTANCE_OTLP_SAMPLER_REMOTE_URL");
  if (config.sampler_type == "remote") {
    // A readable build without a plugin ID is handled like a failed one, with an error made up for
    // the warning.
    if (build.ok() && !build->plugin_id.empty()) {
      config.sampler_remote_service_name = build->plugin_id;
    } else {
      const Error error = build.ok() ? Error::New("the build information has no plugin ID") : build.error();
      DefaultLogger().Warn("Could not get build info for remote sampler service name", {"error", error});
      config.sampler_remote_service_name = std::string(kDefaultRemoteServiceName);
    }
  }
  return config;
}

BatchOptions ReadBatchOptions() {
  BatchOptions options;
  if (auto v = WholeNumber({"OTEL_BSP_SCHEDULE_DELAY"}, 0)) options.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = WholeNumber({"OTEL_BSP_EXPORT_TIMEOUT"}, 1)) options.export_timeout = std::chrono::milliseconds(*v);
  if (auto v = WholeNumber({"OTEL_BSP_MAX_QUEUE_SIZE"}, 1)) options.max_queue_size = static_cast<size_t>(*v);
  if (auto v = WholeNumber({"OTEL_BSP_MAX_EXPORT_BATCH_SIZE"}, 1)) {
    options.max_export_batch_size = static_cast<size_t>(*v);
  }
  // Must follow both reads, since either value may have changed. A queue of 100 with the batch
  // size left at 512 gives batches of 100.
  options.max_export_batch_size = std::min(options.max_export_batch_size, options.max_queue_size);
  return options;
}

SpanLimits ReadSpanLimits() {
  SpanLimits limits;
  // Zero is a valid limit here, unlike the sizes in ReadBatchOptions. The shared variable is
  // looked up separately for spans, events and links: with it at 64 and the span variable at 10,
  // spans get 10 and the other two 64.
  if (auto v = WholeNumber({"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT"}, 0)) {
    limits.attribute_count = static_cast<size_t>(*v);
  }
  if (auto v = WholeNumber({"OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT"}, 0)) {
    limits.attribute_value_length = static_cast<size_t>(*v);
  }
  if (auto v = WholeNumber({"OTEL_SPAN_EVENT_COUNT_LIMIT"}, 0)) limits.event_count = static_cast<size_t>(*v);
  if (auto v = WholeNumber({"OTEL_SPAN_LINK_COUNT_LIMIT"}, 0)) limits.link_count = static_cast<size_t>(*v);
  if (auto v = WholeNumber({"OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT"}, 0)) {
    limits.event_attribute_count = static_cast<size_t>(*v);
  }
  if (auto v = WholeNumber({"OTEL_LINK_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT"}, 0)) {
    limits.link_attribute_count = static_cast<size_t>(*v);
  }
  return limits;
}

OtlpExporterOptions ReadExporterOptions(std::string address) {
  OtlpExporterOptions options;
  options.address = std::move(address);
  const char* headers_name = "OTEL_EXPORTER_OTLP_TRACES_HEADERS";
  std::optional<std::string> headers = EnvVar(headers_name);
  // Only an unset variable falls back to the general one; an empty one counts as set and yields no
  // headers. headers_name follows the choice so that reports name the variable actually read.
  if (!headers) {
    headers_name = "OTEL_EXPORTER_OTLP_HEADERS";
    headers = EnvVar(headers_name);
  }
  if (headers) {
    for (auto& [key, value] : KeyValueList(headers_name, *headers)) {
      // Lower-casing comes before the check, so "X-Tenant" passes as "x-tenant" instead of failing
      // on its capitals.
      std::string lower = AsciiLower(key);
      if (!ValidMetadata(lower, value)) {
        ReportIgnored(headers_name, key, "not a usable gRPC metadata key and value");
        continue;
      }
      options.headers.emplace_back(std::move(lower), std::move(value));
    }
  }
  for (const char* name : {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"}) {
    std::optional<std::string> value = EnvVar(name);
    if (!value) continue;
    if (*value == "gzip") {
      options.gzip = true;
    } else if (!value->empty() && *value != "none") {
      ReportIgnored(name, *value, "not gzip or none");
    }
    // The first variable that is set decides, even when empty or unreadable: an empty
    // OTEL_EXPORTER_OTLP_TRACES_COMPRESSION hides "gzip" in the general one.
    break;
  }
  if (auto v = WholeNumber({"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"}, 1)) {
    options.timeout = std::chrono::milliseconds(*v);
  }
  return options;
}

std::vector<Attribute> ReadResource(std::string_view plugin_id, const Result<BuildIdentity>& build) {
  std::string version;
  if (build.ok() && !build->version.empty()) {
    version = build->version;
  } else {
    // A readable build with an empty version goes to the environment without a record; only a
    // failed one is logged.
    if (!build.ok()) DefaultLogger().Debug("Failed to get build info", {"error", build.error()});
    version = EnvOrEmpty("GF_PLUGIN_VERSION");
  }
  // These entries go in first, which is what makes them win over the environment's. In the runtime
  // description a __cplusplus of 202002 becomes 2020 after the division and 20 after the
  // remainder, giving "C++20".
  std::vector<Attribute> resource = {
      {"service.name", std::string(plugin_id)},
      {"service.version", std::move(version)},
      {"telemetry.sdk.name", "quarnix-tracing"},
      {"telemetry.sdk.language", "cpp"},
      {"telemetry.sdk.version", std::string(kPluginVersion)},
      {"process.runtime.name", "libstdc++"},
      {"process.runtime.description", StrCat("C++", __cplusplus / 100 % 100, " (GCC ", __VERSION__, ")")},
  };
  // The first value of a key stays, also within the environment's own list: "team=a,team=b" adds
  // only team=a.
  const auto add_if_new = [&resource](std::string key, std::string value) {
    for (const Attribute& attribute : resource) {
      if (attribute.key == key) return;
    }
    resource.push_back({std::move(key), std::move(value)});
  };
  if (std::optional<std::string> service = EnvVar("OTEL_SERVICE_NAME"); service && !service->empty()) {
    add_if_new("service.name", *service);
  }
  if (std::optional<std::string> list = EnvVar("OTEL_RESOURCE_ATTRIBUTES")) {
    for (auto& [key, value] : KeyValueList("OTEL_RESOURCE_ATTRIBUTES", *list)) add_if_new(key, value);
  }
  return resource;
}

}  // namespace quarnix::tracing
