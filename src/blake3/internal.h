// Shared pieces of the compression back ends. Included by translation units
// compiled for different instruction sets, so it holds only plain data and
// declarations: no inline code that the linker could merge across them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelto::blake3::detail {

enum : std::uint32_t {
  kChunkStart = 1u << 0,
  kChunkEnd = 1u << 1,
  kParent = 1u << 2,
  kRoot = 1u << 3,
  kKeyedHash = 1u << 4,
  kDeriveKeyContext = 1u << 5,
  kDeriveKeyMaterial = 1u << 6,
};

// Message word order of each of the seven rounds: round r+1 reads the words of
// round r through the fixed permutation.
inline constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Compresses one block; `out` receives all 16 output words.
void compress_portable(const std::uint32_t cv[8], const std::uint32_t block[16],
                       std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                       std::uint32_t out[16]);

// Hashes several inputs of `blocks` whole 64-byte blocks side by side, input
// i starting at `input + i * stride`: whole chunks (16 blocks, counters
// counter + i, start and end flags on the first and last block) or parent
// nodes (1 block, counter 0). Writes one 32-byte chaining value per input to
// `out`. A wide back end takes exactly its lane count of inputs; the portable
// one takes any number, one compression at a time.
struct ManyArgs {
  const std::uint8_t* input;
  std::size_t n;
  std::size_t stride;
  std::size_t blocks;
  const std::uint32_t* key;
  std::uint64_t counter;
  bool increment_counter;
  std::uint32_t flags;
  std::uint32_t flags_start;
  std::uint32_t flags_end;
  std::uint32_t* out;
};

void hash_many_portable(const ManyArgs& a);
void hash_many_sse41(const ManyArgs& a);
void hash_many_avx2(const ManyArgs& a);
void hash_many_avx512(const ManyArgs& a);

}  // namespace zelto::blake3::detail
