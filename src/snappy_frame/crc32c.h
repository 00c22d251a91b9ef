// CRC-32C (Castagnoli), as the Snappy framing format checksums its chunks.
#pragma once

#include <cstdint>
#include <span>

namespace zelto::snappy_frame {

// Continues a running CRC: crc32c(b, crc32c(a)) == crc32c(a ++ b).
std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

namespace detail {
// The table-driven path, used where the CPU has no CRC instruction.
std::uint32_t crc32c_portable(std::span<const std::uint8_t> data, std::uint32_t crc = 0);
}  // namespace detail

// The masked form stored in chunks, so that a CRC over data that embeds CRCs
// stays well distributed.
inline std::uint32_t mask_crc(std::uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

}  // namespace zelto::snappy_frame
