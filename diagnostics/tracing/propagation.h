// Propagators carry a trace context across process boundaries in headers
// (HTTP headers of our searches, RPC metadata of the host's calls), in the
// published formats:
//   - W3C Trace Context: "traceparent" (00-<trace-id>-<span-id>-<flags>)
//     and "tracestate" (validated member by member; an invalid one is
//     dropped whole);
//   - W3C Baggage: "baggage" (key=value members with properties, values
//     percent-encoded); written only when there is baggage;
//   - Jaeger: "uber-trace-id" (<trace-id>:<span-id>:<parent-id>:<flags>,
//     IDs in hexadecimal and possibly shorter, the value possibly
//     URL-encoded; written as 32 and 16 digits, parent 0, flags 1 or 0).
// A context read from headers is marked remote. A header that does not
// parse is ignored, as if it were absent.
//
// NewPropagator builds the propagator of a GF_INSTANCE_OTLP_PROPAGATION
// list: the entries "w3c" and "jaeger" in list order (all of them inject
// their headers; each extracts in turn, so a later format that finds a
// context wins), empty entries skipped, W3C Trace Context with W3C Baggage
// when no entry is left.
//
// Thread-safety: propagators are immutable; Extract and Inject may be
// called from any number of threads at once.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_PROPAGATION_H_
#define QUARNIX_DIAGNOSTICS_TRACING_PROPAGATION_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "diagnostics/tracing/span_context.h"

namespace quarnix::tracing {

struct BaggageMember {
  std::string key;
  std::string value;       // decoded
  std::string properties;  // as received, after the first ';'
};

// What travels with a request besides the span: the span's context and the
// baggage.
struct PropagatedContext {
  SpanContext span;
  std::vector<BaggageMember> baggage;
};

// Headers to read or write. Keys are given in lower case; a reader compares
// them without regard to letter case, a writer may write them in any case.
class HeaderCarrier {
 public:
  virtual ~HeaderCarrier() = default;
  // The first value of `key`; empty when there is none.
  virtual std::string_view Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

class Propagator {
 public:
  virtual ~Propagator() = default;
  // Reads what this format finds into `context`, leaving the rest alone.
  virtual void Extract(const HeaderCarrier& carrier, PropagatedContext& context) const = 0;
  // Writes `context` in this format; nothing for an invalid span context.
  virtual void Inject(const PropagatedContext& context, HeaderCarrier& carrier) const = 0;
};

std::unique_ptr<Propagator> W3cTraceContextPropagator();
std::unique_ptr<Propagator> W3cBaggagePropagator();
std::unique_ptr<Propagator> JaegerPropagator();

// The propagator of a comma-separated list; fails with
// `unsupported OpenTelemetry propagator: "<entry>"` for an entry other than
// "w3c" and "jaeger" (letter case and blanks count).
Result<std::unique_ptr<Propagator>> NewPropagator(std::string_view list);

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_PROPAGATION_H_
