#include "channels/compression.h"

#include <lz4.h>
#include <lz4frame.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "base/uninit_bytes.h"
#include "channels/service.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::channels {

namespace {
constexpr std::string_view kTarget = "zelto_channels::peer_channels";
// The block header of the frame format: the next block's size.
constexpr std::size_t kBlockHeaderSize = 4;
// A block header with this bit set says the block is stored as it is.
constexpr std::uint32_t kUncompressedBit = 0x8000'0000u;
constexpr std::uint32_t kFrameMagic = 0x184D'2204u;
// The magic number, the two descriptor bytes and their check byte.
constexpr std::size_t kFrameHeaderSize = 7;
// How far back a linked block may refer.
constexpr std::size_t kHistorySize = 65'536;
// The samples that tell an incompressible payload: enough spread to see one of mixed content,
// small enough to cost well under a hundredth of compressing a large payload.
constexpr std::size_t kSampleCount = 4;
constexpr std::size_t kSampleSize = 1'024;
// The decoder's first room for a payload, when four times its size is less: small, as the room
// is made for every payload and grows at little cost when the guess was short.
constexpr std::size_t kFirstDecodeRoom = 4 * 1024;

// Channels are compressed from the protocol version after this one on; a peer that asks for
// compression at this version or below breaks the protocol.
constexpr std::uint32_t kLastUncompressedProtocolVersion = 14;

std::string lz4_error(std::size_t code) { return LZ4F_getErrorName(code); }

// The room first made for a payload of `total` bytes: four times its size for a stream's first
// payload, then the last payload's ratio with an eighth to spare. A guess far above the outcome
// is not free: a large block that is cut down afterwards comes fresh from the system every time
// (and is faulted in page by page), where blocks of a steady size are reused. A short guess grows
// by doubling.
std::size_t first_room(std::size_t total, std::size_t last_in, std::size_t last_out) {
  if (last_in == 0) return total > SIZE_MAX / 4 ? SIZE_MAX : total * 4;
  const long double room = static_cast<long double>(total) * static_cast<long double>(last_out) /
                           static_cast<long double>(last_in) * 1.125L;
  if (room >= static_cast<long double>(SIZE_MAX - 4096)) return SIZE_MAX;
  return static_cast<std::size_t>(room) + 4096;
}
}  // namespace

std::string_view CompressionError::debug_name() const {
  switch (kind_) {
    case Kind::CorruptState: return "CorruptState";
    case Kind::Compression: return "Compression";
    case Kind::Decompression: return "Decompression";
  }
  return "CorruptState";
}

std::string CompressionError::debug() const { return fmt::format("{}(\"{}\")", debug_name(), detail_); }

namespace detail {

// The encoder writes the frame itself on LZ4's block interface rather than through the frame
// library: the blocks of a payload that samples show incompressible are stored as they are without
// running the compressor over them, and no input is copied into the library's own buffers.
struct CompressorContext {
  LZ4_stream_t stream;
  // Independent trial compressions of samples, which never touch the stream's history.
  LZ4_stream_t trial;
  // The last bytes sent (up to the 64 KiB a linked block may refer back into), kept here because
  // a payload's buffer is the caller's once the call returns.
  std::array<std::uint8_t, kHistorySize> history{};
  std::size_t history_len = 0;
  // Whether `stream` refers to exactly the bytes the peer's decoder holds as its history. A stored
  // block that skipped the compressor leaves it behind; it is reloaded only when a block is next
  // compressed, so a stream of incompressible data never pays for the stream's tables.
  bool stream_current = true;
  // 0 until the first payload begins the frame.
  std::size_t block_max = 0;
  std::uint8_t block_descriptor = 0;
};

struct DecompressorContext {
  LZ4F_dctx* dctx = nullptr;
  bool failed = false;
  // Sizes of the last payload and what it decoded to: the next payload of a stream tends to
  // decode at the same ratio, so its room is made from that.
  std::size_t last_in = 0;
  std::size_t last_out = 0;
};

void CompressorContextDeleter::operator()(CompressorContext* c) const { delete c; }
void DecompressorContextDeleter::operator()(DecompressorContext* c) const {
  LZ4F_freeDecompressionContext(c->dctx);
  delete c;
}

}  // namespace detail

namespace {

void put_le32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
  at[2] = static_cast<std::uint8_t>(v >> 16);
  at[3] = static_cast<std::uint8_t>(v >> 24);
}

// Appends `bytes` to what the history holds, keeping its last 64 KiB.
void remember(detail::CompressorContext& c, std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kHistorySize) {
    std::memcpy(c.history.data(), bytes.data() + bytes.size() - kHistorySize, kHistorySize);
    c.history_len = kHistorySize;
    return;
  }
  const std::size_t keep = std::min(c.history_len, kHistorySize - bytes.size());
  std::memmove(c.history.data(), c.history.data() + c.history_len - keep, keep);
  if (!bytes.empty()) std::memcpy(c.history.data() + keep, bytes.data(), bytes.size());
  c.history_len = keep + bytes.size();
}

// Whether a payload looks incompressible, from a few samples spread over it, each compressed on its
// own: encrypted, already compressed or random data gains nothing in any of them, and trying the
// whole payload first would cost as much as compressing it. Sampled once per payload, not per
// block: a payload is one piece of one thing (a chunk of a file), and samples per 64 KiB block cost
// a sixth of the copy they spare. A payload that only repeats earlier bytes beyond its samples is
// stored, which the frame allows; one that looks compressible has each of its blocks tried.
bool looks_incompressible(detail::CompressorContext& c, std::span<const std::uint8_t> payload) {
  if (payload.size() < kSampleCount * kSampleSize * 2) return false;  // small: the compressor decides
  std::array<char, LZ4_COMPRESSBOUND(kSampleSize)> scratch;
  std::size_t gained = 0;
  const std::size_t stride = (payload.size() - kSampleSize) / (kSampleCount - 1);
  for (std::size_t i = 0; i < kSampleCount; ++i) {
    const char* at = reinterpret_cast<const char*>(payload.data() + i * stride);
    // A new stream per sample, reset without clearing its tables (a full reset per sample would
    // cost more than the sample), with room for the worst case so that it never fails.
    LZ4_resetStream_fast(&c.trial);
    const int n = LZ4_compress_fast_continue(&c.trial, at, scratch.data(), static_cast<int>(kSampleSize),
                                             static_cast<int>(scratch.size()), 1);
    if (n > 0 && static_cast<std::size_t>(n) < kSampleSize) gained += kSampleSize - static_cast<std::size_t>(n);
  }
  // Under a sixteenth saved over the samples: not worth a pass of the compressor.
  return gained * 16 < kSampleCount * kSampleSize;
}

// One block of `len` bytes from `in` at `off`, with its block header, at `dst`; what it wrote. A
// block `to_store` skips the compressor. A stored block's bytes are listed in `stored` (at `dst_at`,
// where `dst` is in the output) rather than copied, when it is given.
std::size_t write_block(detail::CompressorContext& c, std::span<const std::uint8_t> in, std::size_t off,
                        std::size_t len, bool to_store, std::uint8_t* dst, std::size_t dst_at,
                        std::vector<StatefulCompressor::StoredBlock>* stored) {
  const std::uint8_t* src = in.data() + off;
  if (!to_store) {
    if (!c.stream_current) {
      // The stream is brought back to the bytes just before this block: the history for a
      // payload's first block, else the 64 KiB of this payload before it (a block is never
      // shorter than that).
      if (off == 0) {
        LZ4_loadDict(&c.stream, reinterpret_cast<const char*>(c.history.data()), static_cast<int>(c.history_len));
      } else {
        LZ4_loadDict(&c.stream, reinterpret_cast<const char*>(src - kHistorySize), static_cast<int>(kHistorySize));
      }
      c.stream_current = true;
    }
    // Room for one byte less than the block: a block that does not shrink is stored instead.
    const int n = LZ4_compress_fast_continue(&c.stream, reinterpret_cast<const char*>(src),
                                             reinterpret_cast<char*>(dst + kBlockHeaderSize), static_cast<int>(len),
                                             static_cast<int>(len - 1), 1);
    if (n > 0) {
      put_le32(dst, static_cast<std::uint32_t>(n));
      return kBlockHeaderSize + static_cast<std::size_t>(n);
    }
    // The library leaves the stream undefined after a block that did not fit.
  }
  c.stream_current = false;
  put_le32(dst, static_cast<std::uint32_t>(len) | kUncompressedBit);
  if (stored != nullptr) {
    stored->push_back({dst_at + kBlockHeaderSize, off, len});
    return kBlockHeaderSize;
  }
  std::memcpy(dst + kBlockHeaderSize, src, len);
  return kBlockHeaderSize + len;
}

}  // namespace

StatefulCompressor::StatefulCompressor() : ctx_(new detail::CompressorContext) {
  if (LZ4_initStream(&ctx_->stream, sizeof ctx_->stream) == nullptr ||
      LZ4_initStream(&ctx_->trial, sizeof ctx_->trial) == nullptr) {
    zelto::panic("the LZ4 compression streams should be initialised");
  }
}

std::expected<void, CompressionError> StatefulCompressor::compress(SharedBytes& payload) {
  base::UninitBytes out;
  if (auto ok = compress_append(payload.span(), out); !ok) return ok;
  if (!payload.empty()) {
    const std::size_t n = out.size();
    payload = SharedBytes(std::move(out), n);
  }
  return {};
}

std::expected<void, CompressionError> StatefulCompressor::compress_append(std::span<const std::uint8_t> in,
                                                                          base::UninitBytes& out,
                                                                          std::vector<StoredBlock>* stored) {
  auto& c = *ctx_;
  if (in.empty()) return {};

  const bool begins = c.block_max == 0;
  if (begins) {
    // The block size is fixed for the frame by the first payload that begins it.
    c.block_max = in.size() <= 65'536 ? 65'536 : in.size() <= 262'144 ? 262'144 : 4'194'304;
    c.block_descriptor = c.block_max == 65'536 ? 0x40 : c.block_max == 262'144 ? 0x50 : 0x70;
  }
  // Every payload ends at a block boundary, so the output is at most the input, a block header
  // per block and the frame's header: made at that bound and cut to what was written, which gives
  // the tail back in place. Of a payload to store whose blocks are listed, only the headers.
  const bool to_store = looks_incompressible(c, in);
  const bool listed = stored != nullptr && to_store;
  const std::size_t blocks = (in.size() + c.block_max - 1) / c.block_max;
  const std::size_t start = out.size();
  out.resize(start + (begins ? kFrameHeaderSize : 0) + (listed ? 0 : in.size()) + kBlockHeaderSize * blocks);
  std::uint8_t* at = out.data() + start;
  if (begins) {
    // Linked blocks, no checksums, no content size, no dictionary id: the header's one check byte
    // is the second byte of the descriptor's XXH32.
    const std::uint8_t descriptor[2] = {0x40, c.block_descriptor};
    put_le32(at, kFrameMagic);
    at[4] = descriptor[0];
    at[5] = descriptor[1];
    at[6] = static_cast<std::uint8_t>(XXH32(descriptor, sizeof descriptor, 0) >> 8);
    at += kFrameHeaderSize;
  }
  for (std::size_t off = 0; off < in.size(); off += c.block_max) {
    at += write_block(c, in, off, std::min(c.block_max, in.size() - off), to_store, at,
                      static_cast<std::size_t>(at - out.data()), listed ? stored : nullptr);
  }
  // The next payload's blocks may refer back into this one's last 64 KiB, which must outlive the
  // caller's buffer.
  if (c.stream_current) {
    c.history_len = static_cast<std::size_t>(
        LZ4_saveDict(&c.stream, reinterpret_cast<char*>(c.history.data()), static_cast<int>(kHistorySize)));
  } else {
    remember(c, in);
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return {};
}

StatefulDecompressor::StatefulDecompressor(std::size_t max_decoded)
    : ctx_(new detail::DecompressorContext), max_decoded_(max_decoded) {
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx_->dctx, LZ4F_VERSION))) {
    zelto::panic("the LZ4 decompression context should be created");
  }
}

std::expected<void, CompressionError> StatefulDecompressor::decompress(SharedBytes& payload) {
  auto out = decompress(std::span<const SharedBytes>(&payload, payload.empty() ? 0 : 1));
  if (!out) return std::unexpected(std::move(out.error()));
  payload = std::move(*out);
  return {};
}

std::expected<SharedBytes, CompressionError> StatefulDecompressor::decompress(std::span<const SharedBytes> pieces) {
  auto& c = *ctx_;
  if (c.failed) return std::unexpected(CompressionError::decompression("the stream failed on an earlier payload"));
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  if (total == 0) return SharedBytes{};
  auto fail = [&](std::string why) {
    c.failed = true;
    return std::unexpected(CompressionError::decompression(std::move(why)));
  };

  // One byte past the limit tells a payload that decodes to exactly the limit from a larger one.
  const std::size_t cap = max_decoded_ + 1;
  // The decoder writes straight into the payload's own buffer, which is never zero-filled: made
  // at a guess, doubled while the decoder fills it and cut to what it produced at the end (in
  // place), so the decoded bytes are written once and never moved after.
  base::UninitBytes out(std::min(cap, std::max(first_room(total, c.last_in, c.last_out), kFirstDecodeRoom)));
  // The piece being read and how far into it; empty pieces are stepped over.
  std::size_t piece = 0, at = 0;
  const auto step_over_used = [&] {
    while (piece < pieces.size() && at == pieces[piece].size()) {
      ++piece;
      at = 0;
    }
  };
  step_over_used();
  std::size_t consumed = 0, produced = 0, hint = 0;
  // Linked blocks refer to the last 64 KiB decoded. While the output stays where it is the
  // decoder reads that history in place; before the output moves (it grows) and before it is
  // handed on, the decoder copies the history into a buffer of its own, once, rather than after
  // every call, so it never reads a buffer it no longer owns.
  LZ4F_decompressOptions_t in_place{};
  in_place.stableDst = 1;
  const auto keep_history = [&] {
    LZ4F_decompressOptions_t moving{};
    std::size_t no_room = 0, no_input = 0;
    const std::uint8_t none = 0;
    return LZ4F_decompress(c.dctx, out.data() + produced, &no_room, &none, &no_input, &moving);
  };
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) break;  // over the limit, reported below
      if (auto h = keep_history(); LZ4F_isError(h)) return fail(lz4_error(h));
      out.resize(std::min(cap, out.size() * 2));
    }
    std::size_t room = out.size() - produced;
    std::size_t dst = room;
    const std::uint8_t* from = piece < pieces.size() ? pieces[piece].span().data() + at : nullptr;
    std::size_t src = piece < pieces.size() ? pieces[piece].size() - at : 0;
    std::size_t h = LZ4F_decompress(c.dctx, out.data() + produced, &dst, from, &src, &in_place);
    if (LZ4F_isError(h)) return fail(lz4_error(h));
    // A call that moves nothing leaves the hint of the call before it: after a frame's end mark
    // an idle call would already ask for the next frame's header.
    if (src == 0 && dst == 0) break;
    hint = h;
    consumed += src;
    at += src;
    produced += dst;
    step_over_used();
    if (produced == cap) break;  // over the limit, reported below
    // With room left over and the input used up, the decoder holds nothing back.
    if (piece == pieces.size() && dst < room) break;
  }
  if (auto h = keep_history(); LZ4F_isError(h)) return fail(lz4_error(h));
  if (produced > max_decoded_) return fail(fmt::format("the payload decodes to more than {} bytes", max_decoded_));
  if (consumed != total) return fail("the decoder stopped before the end of the payload");
  // 0: the frame ended; the block header size: the next block has not begun. Anything else is a
  // block or header cut short, which a later payload could never complete on its own.
  if (hint != 0 && hint != kBlockHeaderSize) return fail("the payload ends inside an LZ4 block");
  out.resize(produced);
  c.last_in = total;
  c.last_out = produced;
  return SharedBytes(std::move(out), produced);
}

bool compression_flag(std::uint64_t service_id, std::uint32_t protocol_version) {
  return service_id != kLinkServiceId && protocol_version > kLastUncompressedProtocolVersion;
}

std::optional<StatefulCompressor> OutgoingCompression::compressor(bool flag) {
  if (!flag) return std::nullopt;
  return StatefulCompressor();
}

std::expected<void, IncomingCompression::Refusal> IncomingCompression::fail_if_not_allowed(
    bool flag, std::uint64_t peer_conn_id, std::uint32_t protocol_version) {
  if (!flag || protocol_version > kLastUncompressedProtocolVersion) return {};
  ZLOG_WARN(kTarget, "channel failed due to compression request forbidden by protocol",
            logging::field("receiver_id", peer_conn_id), logging::field("protocol_version", protocol_version));
  return std::unexpected(Refusal{peer_conn_id, ChannelError::InvalidChannel});
}

}  // namespace zelto::channels
