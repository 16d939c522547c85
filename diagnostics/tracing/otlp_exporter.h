// OtlpExporter: sends spans to an OpenTelemetry collector with the OTLP
// trace service (opentelemetry.proto.collector.trace.v1.TraceService/Export)
// over gRPC, on a plain-text (insecure) channel to host:port.
//
// Each span is written in OTLP's format by hand when it ends (EncodeSpan);
// each export is one Export call, put together in one reused buffer
// (EncodeExportRequest), carrying one ResourceSpans (the process's
// resource) with one ScopeSpans per instrumentation scope, within the
// earlier of the batch's deadline and the exporter's timeout (10 s), with
// the configured headers as call metadata and optional gzip compression. A
// call that fails, or a collector that reports rejected spans, makes the
// export's error ("Unavailable: failed to connect to all addresses; ...",
// "the collector rejected 3 spans: ...").
//
// Thread-safety: Export is called from one thread at a time (the batch
// processor's); Cancel from any thread.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_OTLP_EXPORTER_H_
#define QUARNIX_DIAGNOSTICS_TRACING_OTLP_EXPORTER_H_

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "diagnostics/tracing/batch_span_processor.h"
#include "diagnostics/tracing/span.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace quarnix::tracing {

struct OtlpExporterOptions {
  std::string address;  // host:port
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;
  std::chrono::milliseconds timeout{10000};
};

// Checks that `address` is host:port (a name, an IPv4 address or a
// bracketed IPv6 address, and a port from 1 to 65535).
Error CheckCollectorAddress(std::string_view address);

// The bytes of `span`'s OTLP Span message, as the generated code would
// serialize it.
EncodedSpan EncodeSpan(const SpanData& span);

// The Export request's bytes for `batch` (spans from EncodeSpan), as the
// generated OTLP messages would serialize them: one ResourceSpans with
// `resource` and one ScopeSpans per instrumentation scope, in the order the
// scopes first appear. Replaces what `out` held and keeps its capacity.
void EncodeExportRequest(const std::vector<Attribute>& resource, std::span<const EncodedSpan> batch, std::string& out);

class OtlpExporter final : public SpanExporter {
 public:
  // Fails when the address is not host:port; the channel connects lazily.
  static Result<std::unique_ptr<OtlpExporter>> New(OtlpExporterOptions options, std::vector<Attribute> resource);
  ~OtlpExporter() override;

  EncodedSpan Encode(const SpanData& span) const override;
  Error Export(std::span<const EncodedSpan> batch, Deadline deadline) override;
  void Cancel() override;

 private:
  OtlpExporter(OtlpExporterOptions options, std::vector<Attribute> resource);

  const OtlpExporterOptions options_;
  const std::vector<Attribute> resource_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string encoded_;  // the request being sent; its memory serves the next
  Mutex mu_;
  grpc::ClientContext* in_flight_ GUARDED_BY(mu_) = nullptr;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_OTLP_EXPORTER_H_
