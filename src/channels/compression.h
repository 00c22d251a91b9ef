#pragma once
// Stream compression of a channel's payloads, decided per direction at open time. A side that
// compresses turns everything it sends on the channel into one LZ4 frame that is never ended:
// linked blocks, no checksums, no content size, each payload flushed as whole blocks so that the
// peer can decode it as soon as it arrives, while the history across blocks keeps the ratio of a
// continuous stream. A block that would not shrink (encrypted or already compressed data) is
// stored as it is, and is not run through the compressor when a few samples of its payload show that.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uninit_bytes.h"
#include "channels/message.h"
#include "channels/shared_bytes.h"
#include "multiplexer/multiplexer.h"

namespace zelto::channels {

class CompressionError {
 public:
  enum class Kind : std::uint8_t { CorruptState, Compression, Decompression };

  static CompressionError corrupt_state(std::string_view what) { return {Kind::CorruptState, std::string(what)}; }
  static CompressionError compression(std::string error) { return {Kind::Compression, std::move(error)}; }
  static CompressionError decompression(std::string error) { return {Kind::Decompression, std::move(error)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "CorruptState", "Compression" or "Decompression".
  std::string_view debug_name() const;
  // The variant name with its detail, e.g. `CorruptState("output buffer not empty")`.
  std::string debug() const;
  friend bool operator==(const CompressionError&, const CompressionError&) = default;

 private:
  CompressionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The largest decoded payload accepted from a peer: the multiplexer's limit for one message, so a
// compressed payload can never unpack into more than the peer could have sent uncompressed.
inline constexpr std::size_t kMaxDecodedPayload = multiplexer::kMaxIncomingMessageSize;  // 32 MiB

namespace detail {
struct CompressorContext;
struct DecompressorContext;
struct CompressorContextDeleter {
  void operator()(CompressorContext* c) const;
};
struct DecompressorContextDeleter {
  void operator()(DecompressorContext* c) const;
};
}  // namespace detail

// The encoder of one channel's outgoing direction; its history lasts for the life of the channel.
class StatefulCompressor {
 public:
  StatefulCompressor();

  // Replaces the payload by its compressed form: the first non-empty payload begins the frame
  // (and so starts with the frame header), every later one continues it. An empty payload stays
  // empty. Every payload has a form (a block that does not shrink is stored), so the encoder
  // never fails; the result leaves room for a frame writer that could.
  std::expected<void, CompressionError> compress(SharedBytes& payload);
  // A block stored as it is that was left out of the output: its bytes, the `len` bytes at `from`
  // in the input, belong at `at` in the output, after their header.
  struct StoredBlock {
    std::size_t at = 0;
    std::size_t from = 0;
    std::size_t len = 0;
    friend bool operator==(const StoredBlock&, const StoredBlock&) = default;
  };
  // The same, the compressed form appended to `out` instead: a caller that frames the payload
  // has the encoder write straight into the frame's buffer. Given `stored`, the bytes of stored
  // blocks are not copied into `out` but listed there, in order, for the caller to send from the
  // input: the output is then `out` with each listed block's bytes put in at its place.
  std::expected<void, CompressionError> compress_append(std::span<const std::uint8_t> in, base::UninitBytes& out,
                                                        std::vector<StoredBlock>* stored = nullptr);

 private:
  std::unique_ptr<detail::CompressorContext, detail::CompressorContextDeleter> ctx_;
};

// The decoder of one channel's incoming direction.
class StatefulDecompressor {
 public:
  explicit StatefulDecompressor(std::size_t max_decoded = kMaxDecodedPayload);

  // Replaces the payload by the bytes it decodes to, given every earlier payload of the channel.
  // A payload must end at a block boundary (or at the end of a frame, after which another frame
  // may begin). Decoding more than `max_decoded` bytes from one payload is a Decompression error.
  // After a failure the decoder refuses every further payload.
  std::expected<void, CompressionError> decompress(SharedBytes& payload);
  // The same for a payload that arrived as `pieces`, in order: the decoder reads across them, so
  // they are never joined first.
  std::expected<SharedBytes, CompressionError> decompress(std::span<const SharedBytes> pieces);

 private:
  std::unique_ptr<detail::DecompressorContext, detail::DecompressorContextDeleter> ctx_;
  std::size_t max_decoded_;
};

// Whether this side compresses what it sends on a channel to `service_id`: never on the legacy
// network link (63), otherwise exactly when the peer's protocol version is above 14.
bool compression_flag(std::uint64_t service_id, std::uint32_t protocol_version);

struct OutgoingCompression {
  // None when the flag is clear, else a new compressor.
  static std::optional<StatefulCompressor> compressor(bool flag);
};

struct IncomingCompression {
  // An open refused because the peer asked for compression that its protocol forbids.
  struct Refusal {
    std::uint64_t peer_conn_id = 0;
    ChannelError error = ChannelError::InvalidChannel;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  // The peer announced `flag` in its open message: refused (with a warning naming the peer's
  // connection id) when set while `protocol_version` is 14 or lower.
  static std::expected<void, Refusal> fail_if_not_allowed(bool flag, std::uint64_t peer_conn_id,
                                                          std::uint32_t protocol_version);
};

}  // namespace zelto::channels
