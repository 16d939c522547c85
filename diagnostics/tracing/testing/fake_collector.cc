/*
 * Runs two servers inside the test process, one for span exports and one for sampling strategies.
 * The collector takes gRPC calls through a generic service and so gets a request's bytes before
 * any decoding; a reactor per call records the request, waits out the set delay, then answers with
 * the set failure or response. What arrived and what to answer sit in the service under one mutex,
 * and the accessors return copies, so tests can read while calls arrive. The sampling endpoint
 * works alike over HTTP, with its own thread and mutex.
 */
#include "diagnostics/tracing/testing/fake_collector.h"

#include <grpcpp/generic/async_generic_service.h>
#include <httplib.h>

#include <cstdio>

#include "base/strings.h"
#include "base/testing/eventually.h"

namespace quarnix::tracing::testing {

namespace {

constexpr std::string_view kExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Returns the first match. A value of another kind, such as an array, or one left unset gives "?",
// which sets it apart from an absent key. Doubles go through %g, so 1.0 gives "1".
template <typename Attributes>
std::string Find(const Attributes& attributes, const std::string& key) {
  for (const auto& kv : attributes) {
    if (kv.key() != key) continue;
    const auto& v = kv.value();
    switch (v.value_case()) {
      case opentelemetry::proto::common::v1::AnyValue::kStringValue: return v.string_value();
      case opentelemetry::proto::common::v1::AnyValue::kIntValue: return std::to_string(v.int_value());
      case opentelemetry::proto::common::v1::AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
      case opentelemetry::proto::common::v1::AnyValue::kDoubleValue: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", v.double_value());
        return buf;
      }
      default: return "?";
    }
  }
  return "";
}

}  // namespace

template <typename Message>
std::string AttributeText(const Message& message, const std::string& key) {
  return Find(message.attributes(), key);
}
// The template's body is in this source file, so other files can link only against the types
// instantiated here; a further message type needs its own line.
template std::string AttributeText(const OtlpSpan&, const std::string&);
template std::string AttributeText(const OtlpSpan::Event&, const std::string&);

std::string HexId(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned: where char is signed, 0xab would be negative and its shift
  // would index before the table. It gives "ab".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

// The reactors hold plain pointers to the service, so it must outlive the server. FakeCollector
// declares `service_` before `server_`, and the server is therefore destroyed first.
class FakeCollector::Service final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Call final : public grpc::ServerGenericBidiReactor {
     public:
      Call(Service* service, grpc::GenericCallbackServerContext* ctx) : service_(service), ctx_(ctx) {
        // A generic service is handed calls whatever their method, so the method name has to be
        // checked here.
        if (ctx->method() != kExportMethod) {
          Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not the trace service"));
          return;
        }
        StartRead(&request_);
      }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
          return;
        }
        // Recording comes before the delay, so a test can see the spans while the client still
        // waits. The status is settled here too: a FailWith during the delay affects only later
        // calls.
        const grpc::Status status = service_->Record(request_, *ctx_);
        std::this_thread::sleep_for(service_->Delay());
        if (!status.ok()) {
          Finish(status);
          return;
        }
        std::string answer;
        service_->Response().SerializeToString(&answer);
        grpc::Slice slice(answer);
        // The buffer is a member because it must stay alive until the write is over, which is
        // after OnReadDone returns.
        response_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
      }
      // gRPC calls this last, so the reactor, made with new in CreateReactor, can free itself
      // here.
      void OnDone() override { delete this; }

     private:
      Service* service_;
      grpc::GenericCallbackServerContext* ctx_;
      grpc::ByteBuffer request_;
      grpc::ByteBuffer response_;
    };
    return new Call(this, ctx);
  }

  grpc::Status Record(const grpc::ByteBuffer& buffer, const grpc::GenericCallbackServerContext& ctx) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (buffer.Dump(&slices).ok()) {
      for (const grpc::Slice& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    std::multimap<std::string, std::string> metadata;
    for (const auto& [key, value] : ctx.client_metadata()) {
      metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    MutexLock lock(mu);
    // Kept before the checks below, so a failed or undecodable request still shows in RawRequests
    // and RequestMetadata but adds no spans. The same index in both lists means the same request.
    raw.push_back(bytes);
    metadata_list.push_back(std::move(metadata));
    if (!fail.ok()) return fail;
    ExportRequest request;
    if (!request.ParseFromString(bytes)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "undecodable");
    for (const auto& resource_spans : request.resource_spans()) {
      std::map<std::string, std::string> resource;
      for (const auto& kv : resource_spans.resource().attributes()) resource[kv.key()] = kv.value().string_value();
      for (const auto& scope_spans : resource_spans.scope_spans()) {
        for (const auto& span : scope_spans.spans()) {
          spans.push_back({span, scope_spans.scope().name(), scope_spans.scope().version(), resource});
        }
      }
    }
    return grpc::Status::OK;
  }

  // Returns a copy, so the caller sleeps without holding the lock and other calls and the
  // accessors can go on.
  std::chrono::milliseconds Delay() {
    MutexLock lock(mu);
    return delay;
  }

  opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse Response() {
    MutexLock lock(mu);
    return response;
  }

  mutable Mutex mu;
  std::chrono::milliseconds delay GUARDED_BY(mu){0};
  std::vector<std::string> raw GUARDED_BY(mu);
  std::vector<std::multimap<std::string, std::string>> metadata_list GUARDED_BY(mu);
  std::vector<ReceivedSpan> spans GUARDED_BY(mu);
  grpc::Status fail GUARDED_BY(mu);
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse response GUARDED_BY(mu);
};

FakeCollector::FakeCollector() : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  // The port is filled in by BuildAndStart, so the address can only be put together after it.
  address_ = StrCat("127.0.0.1:", port);
}

FakeCollector::~FakeCollector() {
  // Calls still in progress get up to 5 seconds to finish before they are cancelled.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

void FakeCollector::FailWith(grpc::Status status) {
  MutexLock lock(service_->mu);
  service_->fail = std::move(status);
}

// Changes the answer only: the spans are still recorded. A failure set with FailWith takes
// precedence, because such a call ends without a response message.
void FakeCollector::RejectSpans(int64_t count, const std::string& message) {
  MutexLock lock(service_->mu);
  service_->response.mutable_partial_success()->set_rejected_spans(count);
  service_->response.mutable_partial_success()->set_error_message(message);
}

void FakeCollector::DelayAnswers(std::chrono::milliseconds delay) {
  MutexLock lock(service_->mu);
  service_->delay = delay;
}

std::vector<std::string> FakeCollector::RawRequests() const {
  MutexLock lock(service_->mu);
  return service_->raw;
}

std::vector<std::multimap<std::string, std::string>> FakeCollector::RequestMetadata() const {
  MutexLock lock(service_->mu);
  return service_->metadata_list;
}

std::vector<ReceivedSpan> FakeCollector::Spans() const {
  MutexLock lock(service_->mu);
  return service_->spans;
}

std::optional<ReceivedSpan> FakeCollector::SpanNamed(const std::string& name) const {
  // Spans() returns a copy that lives as long as the loop, so the match can be moved out without
  // touching the service's list. The search runs in order of arrival.
  for (ReceivedSpan& span : Spans()) {
    if (span.span.name() == name) return std::move(span);
  }
  return std::nullopt;
}

bool FakeCollector::WaitForSpans(size_t count, std::chrono::milliseconds limit) const {
  return quarnix::testing::Eventually([&] { return Spans().size() >= count; }, limit);
}

FakeSamplingEndpoint::FakeSamplingEndpoint() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/sampling", [this](const httplib::Request& request, httplib::Response& response) {
    MutexLock lock(mu_);
    targets_.push_back(request.target);
    response.status = status_;
    response.set_content(body_, "application/json");
  });
  // Binding before the thread starts settles the port, so the URL is complete when the constructor
  // returns.
  const int port = server_->bind_to_any_port("127.0.0.1");
  url_ = StrCat("http://127.0.0.1:", port, "/sampling");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeSamplingEndpoint::~FakeSamplingEndpoint() {
  // stop() makes listen_after_bind return, which lets the join finish. The join must come before
  // the members go, since the handler uses the mutex and the lists through `this`.
  server_->stop();
  thread_.join();
}

void FakeSamplingEndpoint::Answer(int status, std::string body) {
  MutexLock lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<std::string> FakeSamplingEndpoint::Targets() const {
  MutexLock lock(mu_);
  return targets_;
}

}  // namespace quarnix::tracing::testing
