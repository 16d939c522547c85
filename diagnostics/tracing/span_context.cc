#include "diagnostics/tracing/span_context.h"

#include <openssl/rand.h>

#include <random>

namespace quarnix::tracing {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Random bytes that are not all zero. OpenSSL's generator only fails when it
// cannot be seeded; the system's random device (getrandom on Linux) stands
// in then.
template <size_t N>
Id<N> RandomId() {
  Id<N> id;
  do {
    if (RAND_bytes(id.bytes.data(), static_cast<int>(N)) != 1) {
      std::random_device device;
      for (uint8_t& b : id.bytes) b = static_cast<uint8_t>(device());
    }
  } while (!id.IsValid());
  return id;
}

}  // namespace

template <size_t N>
std::string Id<N>::Hex() const {
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

template <size_t N>
std::optional<Id<N>> Id<N>::FromHex(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  Id<N> id;
  for (size_t i = 0; i < N; ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

template struct Id<16>;
template struct Id<8>;

TraceId NewTraceId() { return RandomId<16>(); }
SpanId NewSpanId() { return RandomId<8>(); }

}  // namespace quarnix::tracing
