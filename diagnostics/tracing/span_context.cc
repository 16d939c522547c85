#include "diagnostics/tracing/span_context.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <random>

#include "base/strings.h"

namespace quarnix::tracing {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes of OpenSSL's generator, drawn a block at a time: one RAND_bytes call
// costs about as much as three spans' other work, whatever its length, so
// each thread keeps a block and hands out IDs from it. A forked child must
// not hand out its parent's bytes again: the generation moves on in the
// child, and a block of an older generation is thrown away.
constexpr size_t kRandomBlock = 512;

std::atomic<uint64_t> random_generation{0};

void ForkedChild() { random_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomBlock {
  std::array<uint8_t, kRandomBlock> bytes;
  size_t used = kRandomBlock;
  uint64_t generation = 0;

  void Take(uint8_t* out, size_t n) {
    const uint64_t now = random_generation.load(std::memory_order_relaxed);
    if (used + n > bytes.size() || generation != now) {
      // OpenSSL's generator only fails when it cannot be seeded; the
      // system's random device (getrandom on Linux) stands in then.
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(device());
      }
      used = 0;
      generation = now;
    }
    std::memcpy(out, bytes.data() + used, n);
    used += n;
  }
};

// Random bytes that are not all zero.
template <size_t N>
Id<N> RandomId() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForkedChild);
  (void)registered;
  thread_local RandomBlock block;
  Id<N> id;
  do {
    block.Take(id.bytes.data(), N);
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
    const int hi = HexDigitValue(hex[2 * i]);
    const int lo = HexDigitValue(hex[2 * i + 1]);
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
