// Four inputs at a time in 128-bit registers; built with -msse4.1 and only
// called after the CPU was seen to support SSE4.1.
#include <immintrin.h>

#include "blake3/internal.h"

namespace zelto::blake3::detail {
namespace {

typedef std::uint32_t V __attribute__((vector_size(16)));
#define ZB3_LANES 4

inline V rot16(V x) {
  const __m128i mask = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return (V)_mm_shuffle_epi8((__m128i)x, mask);
}
inline V rot8(V x) {
  const __m128i mask = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return (V)_mm_shuffle_epi8((__m128i)x, mask);
}
inline V rot12(V x) { return (x >> 12) | (x << 20); }
inline V rot7(V x) { return (x >> 7) | (x << 25); }

// Four words of each of the four inputs per step, transposed 4x4. The same
// block of the next four inputs is prefetched, as in the AVX2 back end: the
// hardware follows each row along its own input already.
inline void load_msg(V m[16], const std::uint8_t* p, std::size_t stride) {
  for (int l = 0; l < 4; ++l)
    _mm_prefetch(reinterpret_cast<const char*>(p + (l + 4) * stride), _MM_HINT_T0);
  for (int q = 0; q < 4; ++q) {
    __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0 * stride + q * 16));
    __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1 * stride + q * 16));
    __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * stride + q * 16));
    __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * stride + q * 16));
    __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
    __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
    m[q * 4 + 0] = (V)_mm_unpacklo_epi64(t0, t1);
    m[q * 4 + 1] = (V)_mm_unpackhi_epi64(t0, t1);
    m[q * 4 + 2] = (V)_mm_unpacklo_epi64(t2, t3);
    m[q * 4 + 3] = (V)_mm_unpackhi_epi64(t2, t3);
  }
}

}  // namespace

#define ZB3_FN hash_many_sse41
#include "blake3/kernel.inc"

}  // namespace zelto::blake3::detail
