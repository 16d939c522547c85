/*
 * Gives each incoming call a server span and lets the call's handler find it. The factory makes
 * one interceptor per call; when the metadata arrives, Start opens the span and enters its context
 * in a registry keyed by the server context, where IncomingRpcSpanOf looks it up. Record then adds
 * message events and the peer, and ends the span when the status is sent. The destructor ends a
 * span that is still open and removes the registry entry, so the entry lives no longer than the
 * interceptor.
 */
#include "host/rpc_tracing.h"

#include <arpa/inet.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <string_view>
#include <unordered_map>

#include "base/happens_before.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "diagnostics/tracing/tracing.h"
#include "host/services.h"

namespace quarnix {

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

// The spans of the calls in progress, by their server context.
struct Registry {
  // Calls start and end on different gRPC threads while handlers look up their spans, so each
  // access to the map takes this lock.
  Mutex mu;
  std::unordered_map<const grpc::ServerContextBase*, IncomingRpcSpan> spans GUARDED_BY(mu);
};

Registry& Spans() {
  // Never deleted, so interceptors destroyed late, during process exit, still find a live map and
  // mutex.
  static auto* registry = new Registry;
  return *registry;
}

// The call's metadata as the propagator reads it; keys arrive in lower case.
class MetadataCarrier final : public tracing::HeaderCarrier {
 public:
  explicit MetadataCarrier(const std::multimap<grpc::string_ref, grpc::string_ref>* metadata) : metadata_(metadata) {}
  std::string_view Get(std::string_view key) const override {
    if (metadata_ == nullptr) return {};
    // The lookup is exact, so the propagator has to ask in lower case. The returned view points
    // into the call's metadata and is valid only as long as that is.
    auto it = metadata_->find(grpc::string_ref(key.data(), key.size()));
    return it == metadata_->end() ? std::string_view() : std::string_view(it->second.data(), it->second.size());
  }
  void Set(std::string_view, std::string) override {}

 private:
  const std::multimap<grpc::string_ref, grpc::string_ref>* metadata_;
};

// The codes that make the span's status an error.
bool IsErrorCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS: return true;
    default: return false;
  }
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The host and port of a peer as gRPC names it ("ipv4:127.0.0.1:5000",
// "ipv6:[::1]:5000"); false for peers without them ("unix:...").
bool PeerHostPort(std::string_view peer, std::string* host, int64_t* port) {
  const size_t scheme = peer.find(':');
  if (scheme == std::string_view::npos) return false;
  const std::string_view kind = peer.substr(0, scheme);
  if (kind != "ipv4" && kind != "ipv6" && kind != "dns") return false;
  std::string_view rest = peer.substr(scheme + 1);
  // The last colon is the one before the port, as IPv6 addresses hold colons too: "[::1]:5000"
  // splits at index 5 into "[::1]" and 5000, and the brackets are then cut to give "::1".
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = rest.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  long long number = 0;
  if (name.empty() || !ParseInt64(rest.substr(colon + 1), number)) return false;
  *host = std::string(name);
  *port = number;
  return true;
}

class RpcTracingInterceptor final : public grpc::experimental::Interceptor {
 public:
  // `protobuf_messages`: the method is one of ours, so its messages can be
  // sized; `raw_messages`: its handler takes the request's bytes as they
  // came (a byte buffer) instead of a protobuf message.
  RpcTracingInterceptor(ServerRpcInfo* info, bool protobuf_messages, bool raw_messages, const tracing::Tracing* tracing)
      : info_(info),
        protobuf_messages_(protobuf_messages),
        raw_messages_(raw_messages),
        tracing_(tracing),
        start_(Now()) {}

  ~RpcTracingInterceptor() override {
    if (!started_) return;
    // ended_ is still false here when no status was sent, or when the span does not record and
    // Intercept therefore skipped Record.
    if (!ended_.exchange(true)) End(grpc::StatusCode::CANCELLED, "");
    MutexLock lock(Spans().mu);
    // The key is an address, so the entry has to go before another call's context can take the
    // same one.
    Spans().spans.erase(info_->server_context());
  }

  // gRPC calls each hook point of a call on whichever of its threads is
  // ready; the hook points of one call come one after the other.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    QUARNIX_HAPPENS_AFTER(this);
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      // Start comes before Record because the metadata and the first message can arrive in one
      // batch, and that message belongs on the span as well.
      Start(methods->GetRecvInitialMetadata());
    }
    if (started_ && span_.IsRecording()) Record(methods);
    QUARNIX_HAPPENS_BEFORE(this);
    methods->Proceed();
  }

 private:
  void Start(const std::multimap<grpc::string_ref, grpc::string_ref>* metadata) {
    if (started_) return;
    std::string_view full_method = info_->method() != nullptr ? info_->method() : "";
    if (full_method.starts_with('/')) full_method.remove_prefix(1);
    name_ = std::string(full_method);
    tracing::PropagatedContext incoming;
    tracing_->propagator().Extract(MetadataCarrier(metadata), incoming);
    tracing::Tracer::StartOptions options;
    options.kind = tracing::SpanKind::kServer;
    options.parent = &incoming.span;
    options.start = start_;
    span_ = tracing_->rpc_tracer().StartSpan(name_, options);
    if (span_.IsRecording()) {
      const size_t slash = full_method.find('/');
      span_.SetAttribute("rpc.system", "grpc");
      // For "pluginv2.Data/QueryData" the slash is at 13 and the parts are "pluginv2.Data" and
      // "QueryData". Without a slash, substr takes the whole name as the service and the method is
      // empty.
      span_.SetAttribute("rpc.service", full_method.substr(0, slash));
      span_.SetAttribute("rpc.method", slash == std::string_view::npos ? "" : full_method.substr(slash + 1));
    }
    {
      // Entered even when the span does not record, so that the handler can still continue its
      // trace, and before Proceed, which lets the handler run.
      MutexLock lock(Spans().mu);
      Spans().spans[info_->server_context()] = IncomingRpcSpan{span_.context(), name_};
    }
    started_ = true;
  }

  void Record(grpc::experimental::InterceptorBatchMethods* methods) {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) && protobuf_messages_) {
      // GetRecvMessage returns an untyped pointer, so the cast must match what the method's
      // handler receives. A null pointer means that no message was read, and then no id is used
      // up.
      if (raw_messages_) {
        const auto* bytes = static_cast<const grpc::ByteBuffer*>(methods->GetRecvMessage());
        if (bytes != nullptr) Message("RECEIVED", ++received_, bytes->Length());
      } else {
        const auto* message = static_cast<const google::protobuf::MessageLite*>(methods->GetRecvMessage());
        if (message != nullptr) Message("RECEIVED", ++received_, message->ByteSizeLong());
      }
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      std::string host;
      int64_t port = 0;
      if (PeerHostPort(info_->server_context()->peer(), &host, &port)) {
        const bool ip = IsIpAddress(host);
        span_.SetAttribute(ip ? "net.sock.peer.addr" : "net.peer.name", host);
        span_.SetAttribute(ip ? "net.sock.peer.port" : "net.peer.port", port);
      }
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE) && protobuf_messages_) {
      if (const grpc::ByteBuffer* buffer = methods->GetSerializedSendMessage()) {
        Message("SENT", ++sent_, buffer->Length());
      }
    }
    // Tested last, since one batch can hold both the response and its status, and the SENT event
    // must be added before End. The exchange runs only at this hook point, and it lets just one of
    // Record and the destructor end the span.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && !ended_.exchange(true)) {
      const grpc::Status status = methods->GetSendStatus();
      End(status.error_code(), status.error_message());
    }
  }

  void Message(std::string_view type, int64_t id, size_t size) {
    const auto bytes = static_cast<int64_t>(size);
    span_.AddEvent("message", {{"message.type", std::string(type)},
                               {"message.id", id},
                               {"message.compressed_size", bytes},
                               {"message.uncompressed_size", bytes}});
  }

  void End(grpc::StatusCode code, const std::string& message) {
    span_.SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(code));
    if (IsErrorCode(code)) span_.SetStatus(tracing::SpanStatus::kError, message);
    span_.End();
  }

  ServerRpcInfo* info_;
  const bool protobuf_messages_;
  const bool raw_messages_;
  const tracing::Tracing* tracing_;
  const TimePoint start_;
  std::string name_;
  tracing::Span span_;
  bool started_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> sent_{0};
};

class RpcTracingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  RpcTracingFactory(const ServiceDirectory* directory, const tracing::Tracing* tracing)
      : directory_(directory), tracing_(tracing) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    // Calls of unknown methods get an interceptor and a span as well; only their messages are not
    // sized. The null test comes first because both the lookup and the comparison below read the
    // name.
    const bool known = info->method() != nullptr && directory_->HasMethod(info->method());
    const bool raw = known && std::string_view(info->method()) == kRawBytesMethod;
    auto* interceptor = new RpcTracingInterceptor(info, known, raw, tracing_);
    QUARNIX_HAPPENS_BEFORE(interceptor);
    return interceptor;
  }

 private:
  const ServiceDirectory* directory_;
  const tracing::Tracing* tracing_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewRpcTracingInterceptorFactory(
    const ServiceDirectory* directory) {
  const tracing::Tracing* tracing = tracing::GlobalTracing();
  if (tracing == nullptr) return nullptr;
  return std::make_unique<RpcTracingFactory>(directory, tracing);
}

std::optional<IncomingRpcSpan> IncomingRpcSpanOf(const grpc::ServerContextBase* call) {
  if (tracing::GlobalTracing() == nullptr) return std::nullopt;
  MutexLock lock(Spans().mu);
  auto it = Spans().spans.find(call);
  if (it == Spans().spans.end()) return std::nullopt;
  // A copy, so the caller can keep it after the lock is released and the entry erased.
  return it->second;
}

}  // namespace quarnix
