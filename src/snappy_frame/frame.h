// The Snappy framing format: a stream identifier chunk, then compressed or
// uncompressed data chunks of at most 65536 bytes, each with the masked
// CRC-32C of its uncompressed bytes, plus padding and skippable chunks that
// readers step over. Raw blocks come from libsnappy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace zelto::snappy_frame {

// Largest uncompressed content of one data chunk.
inline constexpr std::size_t kMaxBlock = 65536;
// Largest raw Snappy block of kMaxBlock bytes (32 + n + n / 6).
inline constexpr std::size_t kMaxCompressedBlock = 76490;
// Largest chunk body a reader buffers: the checksum and the largest block.
inline constexpr std::size_t kMaxChunkBody = 4 + kMaxCompressedBlock;

enum class Errc {
  kMissingStreamIdentifier = 1,
  kBadStreamIdentifier,
  kUnskippableChunk,
  kChunkTooLarge,
  kBlockTooLarge,
  kCorruptBlock,
  kChecksumMismatch,
  kTruncated,
  kOutputTooLarge,
};

const std::error_category& category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

}  // namespace zelto::snappy_frame

template <>
struct std::is_error_code_enum<zelto::snappy_frame::Errc> : std::true_type {};

namespace zelto::snappy_frame {

// ---- Chunk level ---------------------------------------------------------

// Appends the stream identifier chunk.
void append_stream_identifier(std::vector<std::uint8_t>& out);
// Appends one data chunk for `block` (at most kMaxBlock bytes): compressed,
// or stored as is when compression saves less than one eighth.
void append_data_chunk(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out);

// Interprets chunks one at a time; owns no buffers, so any transport can feed it.
class ChunkDecoder {
 public:
  enum class Kind { kData, kSkip };
  // Checks a chunk header (type, body length) before its body is read: the
  // identifier must come first, reserved unskippable types are refused, and
  // data chunks longer than a maximal one are refused before any allocation.
  std::expected<Kind, std::error_code> check_header(std::uint8_t type, std::size_t length) const;
  // Decodes a whole chunk body whose header passed check_header into `out`
  // (room for kMaxBlock bytes); returns the number of bytes produced.
  std::expected<std::size_t, std::error_code> decode(std::uint8_t type,
                                                     std::span<const std::uint8_t> body,
                                                     std::span<std::uint8_t, kMaxBlock> out);

 private:
  bool seen_identifier_ = false;
};

// ---- Whole buffers ---------------------------------------------------------

// The framed form of `data`: identifier, then one chunk per 65536 bytes.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data);
// The content of a framed stream; more than `max_output` bytes is refused
// with kOutputTooLarge. An empty input is an empty stream.
std::expected<std::vector<std::uint8_t>, std::error_code> decompress(
    std::span<const std::uint8_t> framed, std::size_t max_output);

// ---- Streams ------------------------------------------------------------------

namespace detail {
// Reads exactly buf.size() bytes. Returns the count read before the end of
// input (short only at the end), or the reader's error; interrupted reads
// are repeated.
template <class R>
std::expected<std::size_t, std::error_code> read_full(R& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.read(buf.subspan(got));
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  return got;
}
}  // namespace detail

// A byte reader of the content of a framed stream read from R, a byte reader
// whose read(span) gives std::expected<std::size_t, std::error_code> (0 at
// the end). Buffers are fixed: one maximal chunk body in, one block out.
template <class R>
class Reader {
 public:
  explicit Reader(R inner)
      : inner_(std::move(inner)),
        in_(std::make_unique<std::uint8_t[]>(kMaxChunkBody)),
        out_(std::make_unique<std::uint8_t[]>(kMaxBlock)) {}

  // Fills a prefix of buf; 0 means the stream ended cleanly at a chunk
  // boundary. A stream cut inside a chunk gives Errc::kTruncated.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return 0;
    while (out_pos_ == out_len_) {
      if (failed_) return std::unexpected(*failed_);
      auto r = next_chunk();
      if (!r) {
        failed_ = r.error();
        return std::unexpected(r.error());
      }
      if (!*r) return 0;
    }
    std::size_t n = std::min(buf.size(), out_len_ - out_pos_);
    std::memcpy(buf.data(), out_.get() + out_pos_, n);
    out_pos_ += n;
    return n;
  }

  R& inner() { return inner_; }
  R into_inner() && { return std::move(inner_); }

 private:
  // Loads the next data chunk; false at a clean end of stream.
  std::expected<bool, std::error_code> next_chunk() {
    std::uint8_t hdr[4];
    auto got = detail::read_full(inner_, hdr);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return false;
    if (*got < 4) return std::unexpected(make_error_code(Errc::kTruncated));
    std::uint8_t type = hdr[0];
    std::size_t len = hdr[1] | static_cast<std::size_t>(hdr[2]) << 8 |
                      static_cast<std::size_t>(hdr[3]) << 16;
    auto kind = decoder_.check_header(type, len);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == ChunkDecoder::Kind::kSkip) {
      while (len > 0) {
        std::size_t step = std::min(len, kMaxChunkBody);
        auto n = detail::read_full(inner_, std::span(in_.get(), step));
        if (!n) return std::unexpected(n.error());
        if (*n < step) return std::unexpected(make_error_code(Errc::kTruncated));
        len -= step;
      }
      out_pos_ = out_len_ = 0;
      return true;
    }
    auto n = detail::read_full(inner_, std::span(in_.get(), len));
    if (!n) return std::unexpected(n.error());
    if (*n < len) return std::unexpected(make_error_code(Errc::kTruncated));
    auto produced = decoder_.decode(type, std::span<const std::uint8_t>(in_.get(), len),
                                    std::span<std::uint8_t, kMaxBlock>(out_.get(), kMaxBlock));
    if (!produced) return std::unexpected(produced.error());
    out_pos_ = 0;
    out_len_ = *produced;
    return true;
  }

  R inner_;
  std::unique_ptr<std::uint8_t[]> in_;
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t out_pos_ = 0;
  std::size_t out_len_ = 0;
  ChunkDecoder decoder_;
  std::optional<std::error_code> failed_;
};

// Writes the framed form of everything given to write_all() into W, a sink
// whose write_all(span) gives std::expected<void, std::error_code>. Content
// is cut into 65536-byte chunks; finish() writes the last, partial one.
template <class W>
class Writer {
 public:
  explicit Writer(W inner) : inner_(std::move(inner)) { pending_.reserve(kMaxBlock); }

  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      std::size_t take = std::min(kMaxBlock - pending_.size(), data.size());
      pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
      if (pending_.size() == kMaxBlock) {
        if (auto r = emit(); !r) return r;
      }
    }
    return {};
  }

  // Writes any buffered content (and the identifier of an empty stream).
  std::expected<void, std::error_code> finish() {
    if (!pending_.empty() || !started_) return emit();
    return {};
  }

  W& inner() { return inner_; }
  W into_inner() && { return std::move(inner_); }

 private:
  std::expected<void, std::error_code> emit() {
    frame_.clear();
    if (!started_) append_stream_identifier(frame_);
    if (!pending_.empty()) append_data_chunk(pending_, frame_);
    pending_.clear();
    started_ = true;
    return inner_.write_all(frame_);
  }

  W inner_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> frame_;
  bool started_ = false;
};

}  // namespace zelto::snappy_frame
