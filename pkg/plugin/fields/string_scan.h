// FindStringSpecial finds where a run of plain string bytes in a JSON text
// ends: the first '"', '\\' or control character at or after a position.
// Most strings of a search answer end within 16 bytes, which are looked at
// inline; a longer run goes on 32 or 64 bytes at a time where the processor
// can (chosen once, when the program starts).
//
// The text must end with a byte that stops the scan (the NUL that the
// reader puts after the body) and have kStringScanLoadBytes readable bytes
// from that byte on: every load is of up to that many bytes at a position
// up to the stop.
//
// Thread-safety: pure functions, thread-safe.
#ifndef QUARNIX_PKG_PLUGIN_FIELDS_STRING_SCAN_H_
#define QUARNIX_PKG_PLUGIN_FIELDS_STRING_SCAN_H_

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarnix {

// The widest load of a scan (AVX-512's), and so how far past its stop a scan
// may read.
inline constexpr size_t kStringScanLoadBytes = 64;

namespace string_scan_internal {

// The scans by width; null where the processor lacks the instructions.
using Scan = const char* (*)(const char*);
Scan Avx2Scan();
Scan Avx512Scan();
// The widest of them, or null: the one FindStringSpecial goes on with.
extern const Scan kWideScan;

}  // namespace string_scan_internal

inline const char* FindStringSpecial(const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (;;) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
    if (string_scan_internal::kWideScan != nullptr) return string_scan_internal::kWideScan(p);
  }
#else
  while (*p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
#endif
}

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_FIELDS_STRING_SCAN_H_
