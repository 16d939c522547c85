/*
 * Looks for the first quote, backslash or byte up to 0x1F in blocks of 32 or 64 bytes, and picks
 * at program start which width the processor can run. Both loops compare a whole block at once,
 * turn the matches into a bit mask and take the lowest set bit as the offset of the stop. Neither
 * loop is given a length, so the text itself must hold a stopping byte.
 */
#include "pkg/plugin/fields/string_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>

namespace quarnix {
namespace string_scan_internal {

#if defined(__x86_64__)

namespace {

static_assert(sizeof(__m128i) <= kStringScanLoadBytes && sizeof(__m256i) <= kStringScanLoadBytes &&
              sizeof(__m512i) <= kStringScanLoadBytes);

__attribute__((target("avx2"))) const char* ScanAvx2(const char* p) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  for (;;) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // The larger of a byte and 0x1F is 0x1F just for bytes up to 0x1F. AVX2 has no unsigned byte
    // comparison, and a signed one would take UTF-8 bytes from 0x80 up for control characters.
    const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                                        _mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
}

__attribute__((target("avx512bw"))) const char* ScanAvx512(const char* p) {
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i control = _mm512_set1_epi8(0x1F);
  for (;;) {
    const __m512i v = _mm512_loadu_si512(p);
    const uint64_t mask =
        _mm512_cmpeq_epi8_mask(v, quote) | _mm512_cmpeq_epi8_mask(v, backslash) | _mm512_cmple_epu8_mask(v, control);
    if (mask != 0) return p + __builtin_ctzll(mask);
    p += 64;
  }
}

}  // namespace

// kWideScan is set while the program's globals are, perhaps before the
// processor's features are known otherwise.
Scan Avx2Scan() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &ScanAvx2 : nullptr;
}
Scan Avx512Scan() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bw") ? &ScanAvx512 : nullptr;
}

#else

Scan Avx2Scan() { return nullptr; }
Scan Avx512Scan() { return nullptr; }

#endif

// Null until this initializer has run: a FindStringSpecial called earlier, from another global's
// constructor, goes on 16 bytes at a time.
const Scan kWideScan = Avx512Scan() != nullptr ? Avx512Scan() : Avx2Scan();

}  // namespace string_scan_internal
}  // namespace quarnix
