#include "diagnostics/tracing/otlp_exporter.h"

#include <grpcpp/grpcpp.h>

#include <map>

#include "base/strings.h"
#include "diagnostics/grpc_codes.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace quarnix::tracing {

namespace {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

// Span.flags: the W3C flags, and whether the parent was remote.
constexpr uint32_t kHasIsRemote = 0x100;
constexpr uint32_t kIsRemote = 0x200;

void SetValue(const AttributeValue& value, otlp_common::AnyValue* out) {
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_double_value(v);
        } else {
          out->set_string_value(v);
        }
      },
      value);
}

template <typename Repeated>
void AddAttributes(const std::vector<Attribute>& attributes, Repeated* out) {
  out->Reserve(static_cast<int>(attributes.size()));
  for (const Attribute& attribute : attributes) {
    otlp_common::KeyValue* kv = out->Add();
    kv->set_key(attribute.key);
    SetValue(attribute.value, kv->mutable_value());
  }
}

uint64_t Nanos(TimePoint t) { return static_cast<uint64_t>(UnixNanos(t)); }

void Convert(const SpanData& span, otlp_trace::Span* out) {
  out->set_trace_id(span.context.trace_id.bytes.data(), span.context.trace_id.bytes.size());
  out->set_span_id(span.context.span_id.bytes.data(), span.context.span_id.bytes.size());
  out->set_trace_state(span.context.trace_state);
  if (span.parent_span_id.IsValid()) {
    out->set_parent_span_id(span.parent_span_id.bytes.data(), span.parent_span_id.bytes.size());
  }
  out->set_flags(span.context.flags | kHasIsRemote | (span.parent_remote ? kIsRemote : 0));
  out->set_name(span.name);
  out->set_kind(static_cast<otlp_trace::Span::SpanKind>(span.kind));
  out->set_start_time_unix_nano(Nanos(span.start));
  out->set_end_time_unix_nano(Nanos(span.end));
  AddAttributes(span.attributes, out->mutable_attributes());
  out->set_dropped_attributes_count(span.dropped_attributes);
  for (const SpanEvent& event : span.events) {
    otlp_trace::Span::Event* e = out->add_events();
    e->set_time_unix_nano(Nanos(event.time));
    e->set_name(event.name);
    AddAttributes(event.attributes, e->mutable_attributes());
    e->set_dropped_attributes_count(event.dropped_attributes);
  }
  out->set_dropped_events_count(span.dropped_events);
  if (span.status != SpanStatus::kUnset) {
    out->mutable_status()->set_code(static_cast<otlp_trace::Status::StatusCode>(span.status));
    out->mutable_status()->set_message(span.status_message);
  }
}

bool ValidPort(std::string_view port) {
  long long value = 0;
  return !port.empty() && port.front() != '+' && port.front() != '-' && ParseInt64(port, value) && value >= 1 &&
         value <= 65535;
}

bool ValidHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Error CheckCollectorAddress(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Error::New(StrCat("collector address ", GoQuote(address), " is not host:port"));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string_view::npos) {
      return Error::New(StrCat("collector address ", GoQuote(address), " has an invalid IPv6 host"));
    }
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Error::New(StrCat("collector address ", GoQuote(address), " is not host:port"));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (!ValidHostName(host)) return Error::New(StrCat("collector address ", GoQuote(address), " has an invalid host"));
  }
  if (!ValidPort(port)) return Error::New(StrCat("collector address ", GoQuote(address), " has an invalid port"));
  return Error();
}

OtlpExporter::OtlpExporter(OtlpExporterOptions options, std::vector<Attribute> resource)
    : options_(std::move(options)), resource_(std::move(resource)) {
  grpc::ChannelArguments args;
  // The collector is ours to find; no service config from name resolution.
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  channel_ = grpc::CreateCustomChannel(options_.address, grpc::InsecureChannelCredentials(), args);
}

OtlpExporter::~OtlpExporter() = default;

Result<std::unique_ptr<OtlpExporter>> OtlpExporter::New(OtlpExporterOptions options, std::vector<Attribute> resource) {
  if (Error error = CheckCollectorAddress(options.address)) return error;
  return std::unique_ptr<OtlpExporter>(new OtlpExporter(std::move(options), std::move(resource)));
}

Error OtlpExporter::Export(std::span<const std::unique_ptr<SpanData>> batch, Deadline deadline) {
  otlp_collector::ExportTraceServiceRequest request;
  otlp_trace::ResourceSpans* resource_spans = request.add_resource_spans();
  AddAttributes(resource_, resource_spans->mutable_resource()->mutable_attributes());
  std::map<const InstrumentationScope*, otlp_trace::ScopeSpans*> scopes;
  for (const std::unique_ptr<SpanData>& span : batch) {
    otlp_trace::ScopeSpans*& scope_spans = scopes[span->scope];
    if (scope_spans == nullptr) {
      scope_spans = resource_spans->add_scope_spans();
      if (span->scope != nullptr) {
        scope_spans->mutable_scope()->set_name(span->scope->name);
        scope_spans->mutable_scope()->set_version(span->scope->version);
      }
    }
    Convert(*span, scope_spans->add_spans());
  }

  grpc::ClientContext context;
  const Deadline by_timeout = std::chrono::steady_clock::now() + options_.timeout;
  const auto remaining = std::min(deadline, by_timeout) - std::chrono::steady_clock::now();
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
  for (const auto& [key, value] : options_.headers) context.AddMetadata(key, value);
  if (options_.gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return Error::New("the exporter was shut down");
    in_flight_ = &context;
  }
  otlp_collector::ExportTraceServiceResponse response;
  const grpc::Status status = otlp_collector::TraceService::NewStub(channel_)->Export(&context, request, &response);
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_flight_ = nullptr;
  }
  if (!status.ok()) return Error::New(StrCat(GrpcCodeName(status.error_code()), ": ", status.error_message()));
  if (response.has_partial_success() && response.partial_success().rejected_spans() > 0) {
    return Error::New(StrCat("the collector rejected ", response.partial_success().rejected_spans(),
                             " spans: ", response.partial_success().error_message()));
  }
  return Error();
}

void OtlpExporter::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  if (in_flight_ != nullptr) in_flight_->TryCancel();
}

}  // namespace quarnix::tracing
