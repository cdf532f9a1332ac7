#include "tunnel/json_scan.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/cpu_features.hpp"

namespace burrow::tunnel {

namespace {

#if defined(__x86_64__)
// Skips whole 64-byte blocks without a byte that ends a plain string; the
// SSE2 loop then finds the exact place. Base64 data strings are most of
// every bulk message, so this scan runs over nearly every byte received.
// Bytes that end a plain string: '"', '\\', and (signed compare) below 0x20
// or from 0x80 on.
__attribute__((target("avx2"))) inline __m256i PlainStringStops(const char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
      _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
}

__attribute__((target("avx2"))) const char* SkipPlainBlocksAvx2(const char* p, const char* end) {
  while (end - p >= 64) {
    const __m256i m = _mm256_or_si256(PlainStringStops(p), PlainStringStops(p + 32));
    if (!_mm256_testz_si256(m, m)) break;
    p += 64;
  }
  return p;
}
#endif

}  // namespace

const char* FindPlainStringEnd(const char* p, const char* end) {
#if defined(__x86_64__)
  if (cpu::HasAvx2()) p = SkipPlainBlocksAvx2(p, end);
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed compare: below 0x20 and 0x80 and above both count as "less".
  const __m128i space = _mm_set1_epi8(0x20);
  auto special = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmplt_epi8(v, space));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  while (end - p >= 64) {
    const unsigned a = special(p), b = special(p + 16), c = special(p + 32), d = special(p + 48);
    if ((a | b | c | d) == 0) {
      p += 64;
      continue;
    }
    const std::uint64_t all = std::uint64_t{a} | std::uint64_t{b} << 16 | std::uint64_t{c} << 32 |
                              std::uint64_t{d} << 48;
    p += __builtin_ctzll(all);
    return *p == '"' ? p : nullptr;
  }
  while (end - p >= 16) {
    if (const unsigned m = special(p)) {
      p += __builtin_ctz(m);
      return *p == '"' ? p : nullptr;
    }
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c < 0x20 || c >= 0x80 || c == '\\') return nullptr;
  }
  return nullptr;
}

}  // namespace burrow::tunnel
