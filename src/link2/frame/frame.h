#pragma once
// The link frame: one type byte, the payload length as BEV64 (1 to 5 bytes, since payloads are
// below 2^32) and the payload. Control stream, reliable data streams and unreliable datagrams all
// carry their bytes in it. This file holds the frame itself, its decoding off a byte queue and the
// encoders of the stream-level frames.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "link2/compression/compression.h"
#include "link2/frame/decode_error.h"
#include "link2/frame/defrag_read.h"
#include "link2/frame/shared_bytes.h"
#include "link2/frame/tlv_type.h"
#include "link2/frame/topic.h"

namespace zelto::link2::frame {

using Bytes = std::vector<std::uint8_t>;

// A frame header is at most this long: the type byte and a five-byte length.
inline constexpr std::size_t kMaxHeaderLen = 6;
// Every payload length is below this.
inline constexpr std::uint64_t kPayloadLenLimit = std::uint64_t{1} << 32;
// The need-more count from which a stream's decoder gives up with MessageTooBig.
inline constexpr std::uint64_t kTooBigCount = kPayloadLenLimit - 1;
// The largest frame a stream decoder buffers by default before it has it whole. A peer may
// announce lengths up to 2^32; holding that much per stream is memory a peer should not be able
// to claim, so a longer frame ends the stream as MessageTooBig.
inline constexpr std::uint64_t kMaxReceivedFrameLen = std::uint64_t{64} << 20;

struct Frame {
  TlvType ty;
  SharedBytes payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Not a whole frame yet. `count` is the number of bytes still missing once the length is known
// (2 while fewer than two bytes are queued, a lower bound of the whole frame while the length is
// incomplete, the length itself when it reaches 2^32); `frame_len` is the smallest the whole frame
// can be, from what is known of its length.
struct NeedMore {
  std::uint64_t count = 0;
  std::uint64_t frame_len = 0;
  friend bool operator==(const NeedMore&, const NeedMore&) = default;
};

using TlvDecoded = std::variant<Frame, NeedMore>;

// Takes one frame off the front of the queue, or says how much is missing with the queue
// unchanged. A length prefix longer than five bytes (a first length byte with five or more
// trailing zero bits) never fits the header and is a ProtocolViolation.
std::expected<TlvDecoded, DecodeError> tlv_decode(DefragRead& queue);
// The same over one contiguous buffer (a datagram's remaining bytes), which it shortens.
std::expected<TlvDecoded, DecodeError> tlv_decode(SharedBytes& buffer);

// --- Encoders. Each appends one frame to out; nothing is appended on failure. ---

// Appends a frame of type ty whose payload `write` appends to out, `bound` being an upper bound of
// the payload's length: the length is written for the bound, then rewritten in place, in the
// same width, for what `write` really appended. MessageTooBig(4294967295) when bound reaches 2^32.
// `write` appending more than bound is a programming error.
template <class Write>
std::expected<void, DecodeError> encode_frame(Bytes& out, TlvType ty, std::uint64_t bound, Write&& write);

// 0x00 with the message unchanged.
std::expected<void, DecodeError> encode_datagram(std::span<const std::uint8_t> message, Bytes& out);
// 0x00 with the message compressed (written and flushed) by the stream's compressor.
std::expected<void, DecodeError> encode_compressed_datagram(compression::Compressor& compressor,
                                                            std::span<const std::uint8_t> message, Bytes& out);
// 0x01 on a reliable stream: the topic.
std::expected<void, DecodeError> encode_open_stream(const Topic& topic, Bytes& out);
// 0x01 on the control stream: BEV64 stream id, then the topic.
std::expected<void, DecodeError> encode_open_unreliable_stream(std::uint64_t stream_id, const Topic& topic, Bytes& out);
// Always the two bytes 0x03 0x01.
void encode_accept_stream(Bytes& out);
// 0x04, 0x06, 0x07: one BEV64 stream id.
std::expected<void, DecodeError> encode_accept_unreliable_stream(std::uint64_t stream_id, Bytes& out);
std::expected<void, DecodeError> encode_refuse_unreliable_stream(std::uint64_t stream_id, Bytes& out);
std::expected<void, DecodeError> encode_close_unreliable_stream(std::uint64_t stream_id, Bytes& out);
// 0x0A: the argument bytes.
std::expected<void, DecodeError> encode_arguments(std::span<const std::uint8_t> arguments, Bytes& out);
// 0x80: nothing for the empty id without arguments, else the id length byte, the id, the arguments.
std::expected<void, DecodeError> encode_compression_scheme(const compression::CompressionScheme& scheme, Bytes& out);

// --- Implementation of the template. ---
namespace detail {
// Writes the length of the frame whose type byte is at out[at]: the bound first, in its shortest
// width; the width.
std::size_t begin_frame(Bytes& out, TlvType ty, std::uint64_t bound);
// Rewrites the length for the real payload length; panics when it does not fit the width.
void end_frame(Bytes& out, std::size_t at, std::size_t width, std::uint64_t bound);
}  // namespace detail

template <class Write>
std::expected<void, DecodeError> encode_frame(Bytes& out, TlvType ty, std::uint64_t bound, Write&& write) {
  if (bound >= kPayloadLenLimit) return std::unexpected(DecodeError::message_too_big(kPayloadLenLimit - 1));
  std::size_t at = out.size();
  std::size_t width = detail::begin_frame(out, ty, bound);
  write(out);
  detail::end_frame(out, at, width, bound);
  return {};
}

}  // namespace zelto::link2::frame
