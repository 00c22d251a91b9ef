// Eight inputs at a time in 256-bit registers; built with -mavx2 and only
// called after the CPU was seen to support AVX2.
#include <immintrin.h>

#include "blake3/internal.h"

namespace zelto::blake3::detail {
namespace {

typedef std::uint32_t V __attribute__((vector_size(32)));
#define ZB3_LANES 8

inline V rot16(V x) {
  const __m256i mask = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                        0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return (V)_mm256_shuffle_epi8((__m256i)x, mask);
}
inline V rot8(V x) {
  const __m256i mask = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                        3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return (V)_mm256_shuffle_epi8((__m256i)x, mask);
}
inline V rot12(V x) { return (x >> 12) | (x << 20); }
inline V rot7(V x) { return (x >> 7) | (x << 25); }

// Loads eight words of each of the eight inputs and transposes the 8x8 block
// so that vector w holds word w of every input. The same block of the next
// eight inputs is prefetched: the hardware already follows each row along its
// own input, and asking for a block further down that row cost more than it
// brought. Fetching the next group's instead made hashing data that is not in
// the cache three tenths faster.
inline void load_msg(V m[16], const std::uint8_t* p, std::size_t stride) {
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int l = 0; l < 8; ++l) {
      if (half == 0) _mm_prefetch(reinterpret_cast<const char*>(p + (l + 8) * stride), _MM_HINT_T0);
      r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + l * stride + half * 32));
    }
    __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    V* o = m + half * 8;
    o[0] = (V)_mm256_permute2x128_si256(u0, u4, 0x20);
    o[1] = (V)_mm256_permute2x128_si256(u1, u5, 0x20);
    o[2] = (V)_mm256_permute2x128_si256(u2, u6, 0x20);
    o[3] = (V)_mm256_permute2x128_si256(u3, u7, 0x20);
    o[4] = (V)_mm256_permute2x128_si256(u0, u4, 0x31);
    o[5] = (V)_mm256_permute2x128_si256(u1, u5, 0x31);
    o[6] = (V)_mm256_permute2x128_si256(u2, u6, 0x31);
    o[7] = (V)_mm256_permute2x128_si256(u3, u7, 0x31);
  }
}

}  // namespace

#define ZB3_FN hash_many_avx2
#include "blake3/kernel.inc"

}  // namespace zelto::blake3::detail
