/*
 * Writes spans as OTLP protobuf by hand and sends them in one unary gRPC call per batch. The work
 * is split in two: EncodeSpan turns a span into the bytes of its Span message on the thread that
 * ended it, and EncodeExportRequest later wraps those finished bytes in resource and scope
 * messages without looking inside. Export sends the result and waits for the answer on its own
 * thread. Export and Cancel share cancelled_ and in_flight_ under mu_, which lets another thread
 * end the call in progress.
 */
#include "diagnostics/tracing/otlp_exporter.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "base/proto_wire.h"
#include "base/strings.h"
#include "diagnostics/grpc_codes.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace quarnix::tracing {

namespace {

namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

// The generic stub sends raw bytes and knows no service, so the method is named by its full path.
constexpr char kExportMethod[] = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Span.flags: the W3C flags, and whether the parent was remote.
constexpr uint32_t kHasIsRemote = 0x100;
// Has a meaning only next to kHasIsRemote: without that bit a reader cannot tell a local parent
// from an unknown one.
constexpr uint32_t kIsRemote = 0x200;

// Field numbers of the OTLP messages we write (opentelemetry/proto/...).
namespace field {
constexpr uint32_t kRequestResourceSpans = 1;
constexpr uint32_t kResourceSpansResource = 1, kResourceSpansScopeSpans = 2;
constexpr uint32_t kResourceAttributes = 1;
constexpr uint32_t kScopeSpansScope = 1, kScopeSpansSpans = 2;
constexpr uint32_t kScopeName = 1, kScopeVersion = 2;
constexpr uint32_t kSpanTraceId = 1, kSpanSpanId = 2, kSpanTraceState = 3, kSpanParentSpanId = 4, kSpanName = 5,
                   kSpanKind = 6, kSpanStart = 7, kSpanEnd = 8, kSpanAttributes = 9, kSpanDroppedAttributes = 10,
                   kSpanEvents = 11, kSpanDroppedEvents = 12, kSpanStatus = 15, kSpanFlags = 16;
constexpr uint32_t kEventTime = 1, kEventName = 2, kEventAttributes = 3, kEventDroppedAttributes = 4;
constexpr uint32_t kStatusMessage = 2, kStatusCode = 3;
constexpr uint32_t kKeyValueKey = 1, kKeyValueValue = 2;
constexpr uint32_t kAnyString = 1, kAnyBool = 2, kAnyInt = 3, kAnyDouble = 4;
}  // namespace field

// Writes a repeated KeyValue field, one entry per attribute in the given order. Begin opens a
// nested message and returns the mark that End needs to close it, so the marks are closed
// innermost first.
void WriteAttributes(ProtoWriter& w, uint32_t field_number, const std::vector<Attribute>& attributes) {
  for (const Attribute& attribute : attributes) {
    const size_t kv = w.Begin(field_number);
    w.Bytes(field::kKeyValueKey, attribute.key);
    const size_t any = w.Begin(field::kKeyValueValue);
    // AnyValue is a oneof: the member on the wire also tells the type. So false, 0 and the empty
    // string have to be written out, unlike ordinary fields at their default, and the Force calls
    // are used here.
    std::visit(
        [&w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            w.ForceVarint(field::kAnyBool, v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            // Protobuf writes a negative int64 as its 64-bit two's complement, which this cast
            // yields; -7 takes ten bytes.
            w.ForceVarint(field::kAnyInt, static_cast<uint64_t>(v));
          } else if constexpr (std::is_same_v<T, double>) {
            w.ForceDouble(field::kAnyDouble, v);
          } else {
            w.ForceBytes(field::kAnyString, v);
          }
        },
        attribute.value);
    w.End(any);
    w.End(kv);
  }
}

uint64_t Nanos(TimePoint t) { return static_cast<uint64_t>(UnixNanos(t)); }

// A view into the ID, valid as long as the ID itself.
std::string_view Bytes(const auto& id) { return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()}; }

// The fields of a Span message.
void WriteSpan(ProtoWriter& w, const SpanData& span) {
  // The fields go out in the order of their numbers, as the generated serializer writes them; the
  // exporter's test compares the bytes, so a new field belongs at its number's place.
  w.Bytes(field::kSpanTraceId, Bytes(span.context.trace_id));
  w.Bytes(field::kSpanSpanId, Bytes(span.context.span_id));
  w.Bytes(field::kSpanTraceState, span.context.trace_state);
  // A span without a parent leaves the field out instead of sending an ID of zeros.
  if (span.parent_span_id.IsValid()) w.Bytes(field::kSpanParentSpanId, Bytes(span.parent_span_id));
  w.Bytes(field::kSpanName, span.name);
  // The enum is sent as its number, so SpanKind's values must stay equal to those of the OTLP
  // enum; the same goes for the status code below.
  w.Varint(field::kSpanKind, static_cast<uint64_t>(span.kind));
  w.Fixed64(field::kSpanStart, Nanos(span.start));
  w.Fixed64(field::kSpanEnd, Nanos(span.end));
  WriteAttributes(w, field::kSpanAttributes, span.attributes);
  w.Varint(field::kSpanDroppedAttributes, span.dropped_attributes);
  for (const SpanEvent& event : span.events) {
    const size_t e = w.Begin(field::kSpanEvents);
    w.Fixed64(field::kEventTime, Nanos(event.time));
    w.Bytes(field::kEventName, event.name);
    WriteAttributes(w, field::kEventAttributes, event.attributes);
    w.Varint(field::kEventDroppedAttributes, event.dropped_attributes);
    w.End(e);
  }
  w.Varint(field::kSpanDroppedEvents, span.dropped_events);
  if (span.status != SpanStatus::kUnset) {
    const size_t status = w.Begin(field::kSpanStatus);
    w.Bytes(field::kStatusMessage, span.status_message);
    w.Varint(field::kStatusCode, static_cast<uint64_t>(span.status));
    w.End(status);
  }
  // The known bit is set for local parents too: a sampled span gets 0x301 with a remote parent and
  // 0x101 otherwise.
  w.Fixed32(field::kSpanFlags, span.context.flags | kHasIsRemote | (span.parent_remote ? kIsRemote : 0));
}

// Signs are refused before the parsing, so "+43" does not pass as port 43. Port 0 is out of range,
// as nothing can be reached there.
bool ValidPort(std::string_view port) {
  long long value = 0;
  return !port.empty() && port.front() != '+' && port.front() != '-' && ParseInt64(port, value) && value >= 1 &&
         value <= 65535;
}

// Checks the characters, not whether the name resolves. Colons and slashes are not among them,
// which turns away URLs and IPv6 addresses without brackets.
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

// Accepts a host name or IPv4 address with a port, or an IPv6 address in brackets with a port. The
// brackets are needed because the address has colons of its own.
Error CheckCollectorAddress(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    // The size is compared before the character after the bracket is read: in "[::1]" the bracket
    // is at 4 and the size is 5, so there is nothing behind it.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Error::New(StrCat("collector address ", GoQuote(address), " is not host:port"));
    }
    // For "[::1]:4317" the host is the 3 characters from 1, "::1", and the port starts at 6, past
    // the bracket and the colon.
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
  // gRPC connects when a call needs it, so an exporter can be made while the collector is down;
  // the failure then shows in Export.
  channel_ = grpc::CreateCustomChannel(options_.address, grpc::InsecureChannelCredentials(), args);
}

OtlpExporter::~OtlpExporter() = default;

Result<std::unique_ptr<OtlpExporter>> OtlpExporter::New(OtlpExporterOptions options, std::vector<Attribute> resource) {
  if (Error error = CheckCollectorAddress(options.address)) return error;
  return std::unique_ptr<OtlpExporter>(new OtlpExporter(std::move(options), std::move(resource)));
}

EncodedSpan EncodeSpan(const SpanData& span) {
  // Written into the thread's buffer, which keeps its size and pages from
  // span to span, then copied out at its size.
  thread_local std::string scratch;
  ProtoWriter w(&scratch, 0);
  WriteSpan(w, span);
  // The message ends at the writer's size, which need not be the buffer's. The scope travels as a
  // pointer and must outlive the queued span.
  return {span.scope, std::string(scratch.data(), w.size())};
}

// Builds the whole request in `out`, replacing what it held. The spans of a scope come together in
// one group, in batch order.
void EncodeExportRequest(const std::vector<Attribute>& resource, std::span<const EncodedSpan> batch, std::string& out) {
  out.clear();
  ProtoWriter w(&out);
  // The scopes in the order they first appear; a batch has a few.
  std::vector<const InstrumentationScope*> scopes;
  for (const EncodedSpan& span : batch) {
    // Scopes are compared by address: two equal scopes at different addresses get a group each. A
    // null pointer counts as a scope of its own and gathers the spans without one.
    if (std::find(scopes.begin(), scopes.end(), span.scope) == scopes.end()) scopes.push_back(span.scope);
  }
  const size_t resource_spans = w.Begin(field::kRequestResourceSpans);
  const size_t resource_mark = w.Begin(field::kResourceSpansResource);
  WriteAttributes(w, field::kResourceAttributes, resource);
  w.End(resource_mark);
  for (const InstrumentationScope* scope : scopes) {
    const size_t scope_spans = w.Begin(field::kResourceSpansScopeSpans);
    if (scope != nullptr) {
      const size_t scope_mark = w.Begin(field::kScopeSpansScope);
      w.Bytes(field::kScopeName, scope->name);
      w.Bytes(field::kScopeVersion, scope->version);
      w.End(scope_mark);
    }
    for (const EncodedSpan& span : batch) {
      // An embedded message is a length and its bytes, so the encoded span goes in unchanged. The
      // Force call keeps a span of zero bytes as an element, so the number of spans stays right.
      if (span.scope == scope) w.ForceBytes(field::kScopeSpansSpans, span.bytes);
    }
    w.End(scope_spans);
  }
  w.End(resource_spans);
  w.Finish();
}

EncodedSpan OtlpExporter::Encode(const SpanData& span) const { return EncodeSpan(span); }

Error OtlpExporter::Export(std::span<const EncodedSpan> batch, Deadline deadline) {
  // encoded_ is reused from call to call without a lock, which relies on Export being called from
  // one thread at a time.
  EncodeExportRequest(resource_, batch, encoded_);
  grpc::Slice slice(encoded_.data(), encoded_.size());
  grpc::ByteBuffer request(&slice, 1);

  grpc::ClientContext context;
  const Deadline by_timeout = std::chrono::steady_clock::now() + options_.timeout;
  // The earlier of the caller's deadline and the exporter's timeout counts: with 30 s left and a
  // timeout of 10 s the call gets 10 s. The rest is carried over as a duration because gRPC is
  // given a system-clock time here, while ours are steady-clock times.
  const auto remaining = std::min(deadline, by_timeout) - std::chrono::steady_clock::now();
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
  for (const auto& [key, value] : options_.headers) context.AddMetadata(key, value);
  if (options_.gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  {
    MutexLock lock(mu_);
    // Checked in the same locked section that publishes the context. A Cancel thus comes either
    // before, and is seen here, or after, and finds the context; between two sections it could
    // miss both.
    if (cancelled_) return Error::New("the exporter was shut down");
    in_flight_ = &context;
  }
  // The call on a queue of its own, waited for here: the context's deadline
  // ends it at the latest.
  grpc::CompletionQueue queue;
  grpc::GenericStub stub(channel_);
  grpc::ByteBuffer reply;
  grpc::Status status;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
      stub.PrepareUnaryCall(&context, kExportMethod, request, &queue);
  call->StartCall();
  // The queue's address serves as the tag of this one operation; reply and status are filled in
  // when the tag comes back.
  call->Finish(&reply, &status, &queue);
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok) && tag != &queue) {
  }
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  {
    MutexLock lock(mu_);
    // The context lives on this stack frame, so the pointer is cleared before the function can
    // return. No return lies between setting and clearing it.
    in_flight_ = nullptr;
  }
  // A call that was cancelled or ran out of time ends up here as well, with its gRPC code in the
  // message.
  if (!status.ok()) return Error::New(StrCat(GrpcCodeName(status.error_code()), ": ", status.error_message()));
  otlp_collector::ExportTraceServiceResponse response;
  if (!grpc::SerializationTraits<otlp_collector::ExportTraceServiceResponse>::Deserialize(&reply, &response).ok()) {
    return Error::New("the collector's answer is not an export response");
  }
  // An OK status can still carry refused spans. One refused span makes the whole batch an error; a
  // partial success with none refused counts as delivered.
  if (response.has_partial_success() && response.partial_success().rejected_spans() > 0) {
    return Error::New(StrCat("the collector rejected ", response.partial_success().rejected_spans(),
                             " spans: ", response.partial_success().error_message()));
  }
  return Error();
}

void OtlpExporter::Cancel() {
  MutexLock lock(mu_);
  cancelled_ = true;
  // Called under mu_, which Export needs to clear the pointer, so the context cannot go away
  // during the call. cancelled_ is not reset, so later exports fail at their check.
  if (in_flight_ != nullptr) in_flight_->TryCancel();
}

}  // namespace quarnix::tracing
