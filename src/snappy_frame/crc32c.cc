/*
 * Computes CRC-32C eight bytes at a time, by the SSE4.2 instruction where the CPU has it and by
 * lookup tables otherwise. Both loops work on the inverted register, and the public functions do
 * the inversion on entry and exit.
 */
#include "snappy_frame/crc32c.h"

#include <array>
#include <cstring>
#include <nmmintrin.h>

namespace zelto::snappy_frame {
namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

// Eight tables: table[k][b] is the CRC of byte b followed by k zero bytes, so
// eight input bytes fold in with eight lookups.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
    t[0][b] = c;
  }
  // Appending a zero byte shifts the CRC down by eight and folds the byte that falls out through
  // table 0.
  for (int k = 1; k < 8; ++k)
    for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr auto kTables = make_tables();

std::uint32_t crc_table(const std::uint8_t* p, std::size_t n, std::uint32_t c) {
  while (n >= 8) {
    // The register overlaps only the first four bytes. p[0] still has seven bytes behind it and so
    // uses table 7; p[7] has none and uses table 0.
    std::uint32_t lo = c ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 |
                            static_cast<std::uint32_t>(p[3]) << 24);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
        kTables[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return c;
}

// Only this function is compiled for SSE4.2, so call it only after have_hw() returned true.
__attribute__((target("sse4.2"))) std::uint32_t crc_hw(const std::uint8_t* p, std::size_t n,
                                                        std::uint32_t c) {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t v;
    // Copying avoids an unaligned 64-bit load through a cast pointer.
    std::memcpy(&v, p, 8);
    c64 = _mm_crc32_u64(c64, v);
    p += 8;
    n -= 8;
  }
  c = static_cast<std::uint32_t>(c64);
  while (n--) c = _mm_crc32_u8(c, *p++);
  return c;
}

bool have_hw() {
  static const bool hw = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return hw;
}

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc) {
  // Undoes the final inversion of the previous call, which lets a running CRC continue; empty data
  // returns crc unchanged.
  std::uint32_t c = ~crc;
  c = have_hw() ? crc_hw(data.data(), data.size(), c) : crc_table(data.data(), data.size(), c);
  return ~c;
}

namespace detail {
std::uint32_t crc32c_portable(std::span<const std::uint8_t> data, std::uint32_t crc) {
  return ~crc_table(data.data(), data.size(), ~crc);
}
}  // namespace detail

}  // namespace zelto::snappy_frame
