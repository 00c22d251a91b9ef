#pragma once
// Snappy in its two forms: one raw block for in-memory values (packaging
// layer 4), and the chunked framing format (snappy_frame) for record streams.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

#include "tlv/io.h"
#include "tlv/limits.h"
#include "tlv/packagers/errors.h"

namespace zelto::tlv::packagers::compression {

// Failures of the compressors, reported through CompressionError.
enum class Errc {
  CorruptInput = 1,      // not a valid block or frame
  TooLarge = 2,          // the announced length exceeds the allowed maximum
  InputTooLarge = 3,     // the input cannot be compressed in one block
};
const std::error_category& category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

// One raw Snappy block of the bytes. The output is allocated once with the
// worst-case size and cut to the compressed length.
std::expected<std::vector<std::uint8_t>, CompressionError> compress(std::span<const std::uint8_t> in);

// Decompresses one raw block. The length the block announces is checked
// against max_len before anything is allocated.
std::expected<std::vector<std::uint8_t>, CompressionError> decompress(std::span<const std::uint8_t> in,
                                                                      std::uint64_t max_len = kMaxMessageSize);

// The Snappy framing-format buffers of a record stream: the largest
// compressed form of a 65536-byte block in, one block out.
inline constexpr std::size_t kFrameInputBuffer = 76490;
inline constexpr std::size_t kFrameOutputBuffer = 65536;

// Wraps a record stream's reader with the framing-format decoder.
io::DynRead decompression_adapter(io::DynRead inner);

}  // namespace zelto::tlv::packagers::compression

template <>
struct std::is_error_code_enum<zelto::tlv::packagers::compression::Errc> : std::true_type {};
