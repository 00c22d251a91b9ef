// Sixteen inputs at a time in 512-bit registers; built with -mavx512f
// -mavx512vl and only called after the CPU was seen to support both.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics seed their unused merge operand from a
// self-initialised variable, which -Wmaybe-uninitialized reports at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "blake3/internal.h"

namespace zelto::blake3::detail {
namespace {

typedef std::uint32_t V __attribute__((vector_size(64)));
#define ZB3_LANES 16

// Both compilers turn these into single rotate instructions.
inline V rot16(V x) { return (x >> 16) | (x << 16); }
inline V rot12(V x) { return (x >> 12) | (x << 20); }
inline V rot8(V x) { return (x >> 8) | (x << 24); }
inline V rot7(V x) { return (x >> 7) | (x << 25); }

// One whole block of each of the sixteen inputs, transposed 16x16: 32-bit
// interleave, 64-bit interleave, then two rounds of 128-bit lane moves.
// Sixteen streams 1 KiB apart are more than the hardware prefetcher follows,
// so each row asks for its block eight blocks ahead.
inline void load_msg(V m[16], const std::uint8_t* p, std::size_t stride) {
  __m512i r[16], t[16], u[16];
  for (int l = 0; l < 16; ++l) {
    _mm_prefetch(reinterpret_cast<const char*>(p + l * stride + 512), _MM_HINT_T0);
    r[l] = _mm512_loadu_si512(p + l * stride);
  }
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g + 0], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g + 0], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  // u[4g + j] holds, in 128-bit lane k, word 4k + j of rows 4g .. 4g + 3.
  for (int j = 0; j < 4; ++j) {
    __m512i v0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
    __m512i v1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
    __m512i v2 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
    __m512i v3 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
    m[0 + j] = (V)_mm512_shuffle_i32x4(v0, v2, 0x88);
    m[4 + j] = (V)_mm512_shuffle_i32x4(v0, v2, 0xDD);
    m[8 + j] = (V)_mm512_shuffle_i32x4(v1, v3, 0x88);
    m[12 + j] = (V)_mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}

}  // namespace

#define ZB3_FN hash_many_avx512
#include "blake3/kernel.inc"

}  // namespace zelto::blake3::detail
