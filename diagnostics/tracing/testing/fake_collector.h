// Test support: an OpenTelemetry collector and a Jaeger sampling endpoint
// inside the test process, on 127.0.0.1.
//
// FakeCollector serves the OTLP trace service's Export on a free port and
// keeps every request: its bytes as they arrived (for independent decoders),
// its decoded form and its metadata. It answers OK, or the status a test
// sets. FakeSamplingEndpoint answers GETs with the strategy document a test
// sets and keeps each request's target.
//
// Thread-safety: all methods may be called from any thread.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_TESTING_FAKE_COLLECTOR_H_
#define QUARNIX_DIAGNOSTICS_TRACING_TESTING_FAKE_COLLECTOR_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace quarnix::tracing::testing {

using ExportRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using OtlpSpan = opentelemetry::proto::trace::v1::Span;

// A span as the collector received it, with what it came with.
struct ReceivedSpan {
  OtlpSpan span;
  std::string scope_name;
  std::string scope_version;
  std::map<std::string, std::string> resource;  // text attributes only
};

// The value of a span's or an event's attribute, in a printable form
// ("text", "42", "true", "0.5"); empty when absent.
template <typename Message>
std::string AttributeText(const Message& message, const std::string& key);
// The hexadecimal form of a trace or span ID's bytes.
std::string HexId(const std::string& bytes);

class FakeCollector {
 public:
  FakeCollector();
  ~FakeCollector();

  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }

  // Answers every later request with `status`.
  void FailWith(grpc::Status status);
  // Takes every later request but answers that `count` of its spans were
  // rejected, for `message` (OTLP's partial success).
  void RejectSpans(int64_t count, const std::string& message);
  // Answers every later request only after `delay`.
  void DelayAnswers(std::chrono::milliseconds delay);

  std::vector<std::string> RawRequests() const;
  std::vector<std::multimap<std::string, std::string>> RequestMetadata() const;
  std::vector<ReceivedSpan> Spans() const;
  // The first received span named `name`, if any.
  std::optional<ReceivedSpan> SpanNamed(const std::string& name) const;
  // Waits until at least `count` spans have arrived (false after `limit`).
  bool WaitForSpans(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  class Service;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

class FakeSamplingEndpoint {
 public:
  FakeSamplingEndpoint();
  ~FakeSamplingEndpoint();

  // The URL of the strategy path, "http://127.0.0.1:<port>/sampling".
  const std::string& url() const { return url_; }
  // What the next GETs are answered with.
  void Answer(int status, std::string body);
  // The targets ("/sampling?service=...") of the GETs so far.
  std::vector<std::string> Targets() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string url_;
  mutable Mutex mu_;
  int status_ GUARDED_BY(mu_) = 200;
  std::string body_ GUARDED_BY(mu_);
  std::vector<std::string> targets_ GUARDED_BY(mu_);
};

}  // namespace quarnix::tracing::testing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_TESTING_FAKE_COLLECTOR_H_
