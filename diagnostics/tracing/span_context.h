// The identity of a span as it travels between processes: a 16-byte trace
// ID, an 8-byte span ID, the W3C trace flags and trace state, and whether it
// came from another process. IDs are made with OpenSSL's cryptographically
// strong generator, drawn a block per thread at a time.
//
// Thread-safety: plain values; NewTraceId and NewSpanId may be called from
// any thread.
#ifndef QUARNIX_DIAGNOSTICS_TRACING_SPAN_CONTEXT_H_
#define QUARNIX_DIAGNOSTICS_TRACING_SPAN_CONTEXT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnix::tracing {

template <size_t N>
struct Id {
  std::array<uint8_t, N> bytes{};

  // An all-zero ID is invalid.
  bool IsValid() const {
    for (uint8_t b : bytes) {
      if (b != 0) return true;
    }
    return false;
  }
  // 2N lowercase hexadecimal digits.
  std::string Hex() const;
  // Exactly 2N hexadecimal digits (either case); nullopt otherwise.
  static std::optional<Id> FromHex(std::string_view hex);

  friend bool operator==(const Id&, const Id&) = default;
};

using TraceId = Id<16>;
using SpanId = Id<8>;

// Fresh random IDs, never all-zero.
TraceId NewTraceId();
SpanId NewSpanId();

inline constexpr uint8_t kSampledFlag = 0x01;

struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  uint8_t flags = 0;        // W3C trace flags
  std::string trace_state;  // W3C tracestate, already validated
  bool remote = false;      // extracted from another process's headers

  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool sampled() const { return (flags & kSampledFlag) != 0; }
};

}  // namespace quarnix::tracing

#endif  // QUARNIX_DIAGNOSTICS_TRACING_SPAN_CONTEXT_H_
