#include "channels/compression.h"

#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>

#include <algorithm>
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

struct CompressorContext {
  LZ4F_cctx* cctx = nullptr;
  LZ4F_preferences_t prefs{};
  bool begun = false;
  // Set by a failure: the frame may be broken, so it is never continued.
  bool broken = false;
};

struct DecompressorContext {
  LZ4F_dctx* dctx = nullptr;
  bool failed = false;
  // Sizes of the last payload and what it decoded to: the next payload of a stream tends to
  // decode at the same ratio, so its room is made from that.
  std::size_t last_in = 0;
  std::size_t last_out = 0;
};

void CompressorContextDeleter::operator()(CompressorContext* c) const {
  LZ4F_freeCompressionContext(c->cctx);
  delete c;
}
void DecompressorContextDeleter::operator()(DecompressorContext* c) const {
  LZ4F_freeDecompressionContext(c->dctx);
  delete c;
}

}  // namespace detail

StatefulCompressor::StatefulCompressor() : ctx_(new detail::CompressorContext) {
  if (LZ4F_isError(LZ4F_createCompressionContext(&ctx_->cctx, LZ4F_VERSION))) {
    zelto::panic("the LZ4 compression context should be created");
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
                                                                          base::UninitBytes& out) {
  auto& c = *ctx_;
  if (c.broken) return std::unexpected(CompressionError::corrupt_state("output buffer not empty"));
  if (in.empty()) return {};

  if (!c.begun) {
    // The block size is fixed for the frame by the first payload that begins it.
    c.prefs = LZ4F_preferences_t{};
    c.prefs.frameInfo.blockSizeID = in.size() <= 65'536    ? LZ4F_max64KB
                                    : in.size() <= 262'144 ? LZ4F_max256KB
                                                           : LZ4F_max4MB;
    c.prefs.frameInfo.blockMode = LZ4F_blockLinked;
    c.prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    c.prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    c.prefs.frameInfo.frameType = LZ4F_frame;
    c.prefs.autoFlush = 0;
  }
  // Every payload is flushed, so none is buffered when the next begins: the output is at most the
  // input, a block header per block begun (a block that does not shrink is stored as it is) and
  // the frame's header, and that is also the room the encoder's calls ask for. The library's own
  // bound assumes a full block buffered, 64 KiB or more for a payload of a few bytes.
  const std::size_t block = c.prefs.frameInfo.blockSizeID == LZ4F_max64KB    ? 65'536
                            : c.prefs.frameInfo.blockSizeID == LZ4F_max256KB ? 262'144
                                                                             : 4'194'304;
  const std::size_t bound = LZ4F_HEADER_SIZE_MAX + in.size() + kBlockHeaderSize * (in.size() / block + 2) + 8;
  // Made at the bound and cut to what the encoder wrote: cutting gives the tail back in place.
  const std::size_t start = out.size();
  out.resize(start + bound);
  std::size_t used = 0;
  const auto fail = [&](std::size_t code) {
    c.broken = true;
    out.resize(start);
    return std::unexpected(CompressionError::compression(lz4_error(code)));
  };

  if (!c.begun) {
    std::size_t n = LZ4F_compressBegin(c.cctx, out.data() + start, bound, &c.prefs);
    if (LZ4F_isError(n)) {
      // Nothing of the frame went out yet, so a later payload may still begin it.
      out.resize(start);
      return std::unexpected(CompressionError::compression(lz4_error(n)));
    }
    used = n;
    c.begun = true;
  }
  std::size_t n =
      LZ4F_compressUpdate(c.cctx, out.data() + start + used, bound - used, in.data(), in.size(), nullptr);
  if (LZ4F_isError(n)) return fail(n);
  used += n;
  n = LZ4F_flush(c.cctx, out.data() + start + used, bound - used, nullptr);
  if (LZ4F_isError(n)) return fail(n);
  used += n;
  out.resize(start + used);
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
