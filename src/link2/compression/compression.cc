/*
 * Compresses and decompresses one stream's messages with a long-lived LZ4 frame per direction, and
 * keeps, encodes and decodes ordered sets of scheme descriptions. init checks a scheme and builds
 * an Lz4Framed, whose write and flush share the compression context while read uses the
 * decompression context, so the two directions do not disturb each other. Both contexts carry
 * history from message to message, so payloads have to be read in the order they were written. In
 * the list code, from, intersect and decode all add through insert, which keeps duplicates out.
 */
#include "link2/compression/compression.h"

#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>

#include <algorithm>

#include <fmt/format.h>

#include "bev64/bev64.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::link2::compression {

namespace {

constexpr std::string_view kTarget = "zelto_link2::compression";
// One LZ4 block: the unit the encoder compresses and a received block decodes into.
constexpr std::size_t kBlockSize = 64 * 1024;
// The LZ4 frame format puts a four-byte size before each block.
constexpr std::size_t kBlockHeaderSize = 4;

// Printable ASCII stays as it is, quotes and backslashes are escaped, other bytes become hex: 61
// 22 00 gives b"a\"\x00".
std::string bytes_debug(const Bytes& b) {
  std::string out = "b\"";
  for (std::uint8_t c : b) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + '"';
}

}  // namespace

std::string CompressionScheme::debug() const {
  return fmt::format("CompressionScheme {{ scheme_id: {}, arguments: {} }}", bytes_debug(scheme_id),
                     bytes_debug(arguments));
}

// ---- Lz4Framed ----

struct Lz4Framed::State {
  LZ4F_cctx* cctx = nullptr;
  LZ4F_dctx* dctx = nullptr;
  LZ4F_preferences_t prefs{};
  // Set by the first write, so the frame header goes out once per stream; flush does nothing until
  // then.
  bool begun = false;
  // Set by read on its first error and never cleared: later blocks may refer to history that was
  // lost.
  bool failed = false;
  std::size_t max_decompressed = 0;

  // Both free functions accept null, so create can return early with one or both contexts still
  // missing.
  ~State() {
    LZ4F_freeCompressionContext(cctx);
    LZ4F_freeDecompressionContext(dctx);
  }
};

std::expected<std::unique_ptr<Lz4Framed>, std::string> Lz4Framed::create(std::size_t max_decompressed) {
  auto state = std::make_unique<State>();
  if (auto r = LZ4F_createCompressionContext(&state->cctx, LZ4F_VERSION); LZ4F_isError(r)) {
    return std::unexpected(std::string(LZ4F_getErrorName(r)));
  }
  if (auto r = LZ4F_createDecompressionContext(&state->dctx, LZ4F_VERSION); LZ4F_isError(r)) {
    return std::unexpected(std::string(LZ4F_getErrorName(r)));
  }
  // Linked 64 KiB blocks without checksums (QUIC already protects the bytes): later messages
  // refer back to earlier ones. Every write is emitted as whole blocks at once, so nothing is
  // ever held back waiting for a flush.
  state->prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  state->prefs.frameInfo.blockMode = LZ4F_blockLinked;
  state->prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  state->prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  state->prefs.frameInfo.frameType = LZ4F_frame;
  state->prefs.autoFlush = 1;
  state->max_decompressed = max_decompressed;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Lz4Framed>(new Lz4Framed(std::move(state)));
}

Lz4Framed::Lz4Framed(std::unique_ptr<State> state) : state_(std::move(state)) {}
Lz4Framed::~Lz4Framed() = default;

void Lz4Framed::write(std::span<const std::uint8_t> data, Bytes& out) {
  State& s = *state_;
  // Nothing is held between calls, so the output is at most the frame header, the input, and a
  // block header per block; the library's own bound assumes a whole block held back.
  const std::size_t room = LZ4F_HEADER_SIZE_MAX + data.size() + kBlockHeaderSize * (data.size() / kBlockSize + 2);
  // For 200000 input bytes the room has 200000 / 65536 + 2 = 5 block headers, 20 bytes: three
  // whole blocks, the partial fourth, and one spare.
  const std::size_t start = out.size();
  out.resize(start + room);
  std::size_t used = 0;
  // Runs even when data is empty, so an empty first message still emits the frame header.
  if (!s.begun) {
    std::size_t n = LZ4F_compressBegin(s.cctx, out.data() + start, room, &s.prefs);
    if (LZ4F_isError(n)) zelto::panic("no I/O error when writing to vec");
    used = n;
    s.begun = true;
  }
  if (!data.empty()) {
    // With null options the encoder does not count on data staying alive after the call; it saves
    // the history that later linked blocks need.
    std::size_t n = LZ4F_compressUpdate(s.cctx, out.data() + start + used, room - used, data.data(), data.size(), nullptr);
    if (LZ4F_isError(n)) zelto::panic("no I/O error when writing to vec");
    used += n;
  }
  out.resize(start + used);
}

void Lz4Framed::flush(Bytes& out) {
  State& s = *state_;
  if (!s.begun) return;
  // Whole blocks went out with each write, so there is normally nothing to flush: ask with no
  // room first, and make room (a block and its header) only when the encoder says it needs it.
  std::uint8_t probe[1];
  std::size_t n = LZ4F_flush(s.cctx, probe, 0, nullptr);
  // Success with no room means nothing was pending, and out is still untouched.
  if (!LZ4F_isError(n)) return;
  const std::size_t start = out.size();
  const std::size_t room = kBlockSize + 2 * kBlockHeaderSize;
  out.resize(start + room);
  n = LZ4F_flush(s.cctx, out.data() + start, room, nullptr);
  if (LZ4F_isError(n)) zelto::panic("no I/O error when writing to vec");
  out.resize(start + n);
}

std::expected<void, IoError> Lz4Framed::read(std::span<const std::uint8_t> payload, Bytes& out) {
  State& s = *state_;
  if (s.failed) return std::unexpected(IoError::invalid_data("the stream's decoder failed on an earlier message"));
  const std::size_t start = out.size();
  // Drops this message's partial output but keeps what the caller had in out before the call.
  auto fail = [&](IoError e) {
    s.failed = true;
    out.resize(start);
    return std::unexpected(std::move(e));
  };
  std::size_t in_pos = 0;
  std::size_t produced = 0;
  // True when the last round used all its room, in which case the decoder may still hold decoded
  // bytes even though the payload is consumed.
  bool filled = false;
  while (in_pos < payload.size() || filled) {
    // One byte beyond the bound tells a message of exactly the bound from a larger one.
    std::size_t left = s.max_decompressed + 1 - produced;
    // Room is 64 KiB for the first two full rounds, then 128 KiB, 256 KiB and so on, until left
    // caps it. left is at least 1, because a round that exceeds the bound returns below.
    std::size_t room = std::min(left, std::max<std::size_t>(kBlockSize, produced));
    // Grown to exactly what this round needs: the vector's own doubling would let a message near
    // the bound hold twice the bound.
    if (out.capacity() < start + produced + room) out.reserve(start + produced + room);
    out.resize(start + produced + room);
    std::size_t dst = room;
    std::size_t src = payload.size() - in_pos;
    std::size_t r = LZ4F_decompress(s.dctx, out.data() + start + produced, &dst, payload.data() + in_pos, &src, nullptr);
    if (LZ4F_isError(r)) return fail(IoError::invalid_data(LZ4F_getErrorName(r)));
    // The decoder may stop before the payload's end, for instance where a frame ends; the next
    // round goes on from there.
    in_pos += src;
    produced += dst;
    if (produced > s.max_decompressed) {
      return fail(IoError::invalid_data(
          fmt::format("a message decompresses to more than {} bytes", s.max_decompressed)));
    }
    filled = dst == room;
    // A message of exactly 65536 bytes fills the first round, so a second one runs, moves nothing
    // and stops here. Without this exit a round without progress could repeat forever.
    if (src == 0 && dst == 0) break;
  }
  out.resize(start + produced);
  return {};
}

std::expected<std::unique_ptr<Compressor>, CompressionInitError> init(const CompressionScheme& scheme,
                                                                      std::size_t max_decompressed) {
  // The id is checked before the arguments, so an unknown id with arguments is reported as
  // unsupported.
  if (!scheme.scheme_id.empty()) return std::unexpected(CompressionInitError{scheme, "Unsupported compression scheme"});
  if (!scheme.arguments.empty()) {
    return std::unexpected(CompressionInitError{scheme, "LZ4 framed compression scheme does not accept arguments"});
  }
  auto c = Lz4Framed::create(max_decompressed);
  if (!c) return std::unexpected(CompressionInitError{scheme, std::move(c.error())});
  return std::unique_ptr<Compressor>(std::move(*c));
}

// ---- CompressionSchemeList ----

CompressionSchemeList CompressionSchemeList::from(std::span<const CompressionScheme> schemes) {
  CompressionSchemeList list;
  for (const auto& s : schemes) {
    if (auto dup = list.insert(s)) {
      ZLOG_DEBUG(kTarget, "Compression scheme was already present in the list",
                 logging::field("scheme", dup->debug()), logging::field("list", list.debug()));
    }
  }
  return list;
}

std::optional<CompressionScheme> CompressionSchemeList::insert(CompressionScheme scheme) {
  // The first scheme lives in stack_ and later ones in heap_. heap_ is therefore empty whenever
  // stack_ is, which size, empty and operator[] rely on.
  if (!stack_) {
    stack_ = std::move(scheme);
    return std::nullopt;
  }
  // Equality covers id and arguments, so one id may appear several times with different arguments.
  if (*stack_ == scheme || std::find(heap_.begin(), heap_.end(), scheme) != heap_.end()) return scheme;
  heap_.push_back(std::move(scheme));
  return std::nullopt;
}

bool CompressionSchemeList::contains_id(std::span<const std::uint8_t> scheme_id) const {
  for (std::size_t i = 0; i < size(); ++i) {
    const auto& id = (*this)[i].scheme_id;
    if (std::equal(id.begin(), id.end(), scheme_id.begin(), scheme_id.end())) return true;
  }
  return false;
}

CompressionSchemeList CompressionSchemeList::intersect(const CompressionSchemeList& other) const {
  CompressionSchemeList out;
  for (std::size_t i = 0; i < size(); ++i) {
    if (other.contains_id((*this)[i].scheme_id)) out.insert((*this)[i]);
  }
  return out;
}

std::vector<CompressionScheme> CompressionSchemeList::to_vector() const {
  std::vector<CompressionScheme> v;
  for (std::size_t i = 0; i < size(); ++i) v.push_back((*this)[i]);
  return v;
}

std::string CompressionSchemeList::debug() const {
  std::string heap;
  for (const auto& s : heap_) heap += (heap.empty() ? "" : ", ") + s.debug();
  return fmt::format("CompressionSchemeList {{ stack: {}, heap: [{}] }}",
                     stack_ ? "Some(" + stack_->debug() + ")" : std::string("None"), heap);
}

// ---- The always-accepted list ----

AlwaysAcceptedCompressionSchemeList AlwaysAcceptedCompressionSchemeList::ours() {
  AlwaysAcceptedCompressionSchemeList l;
  l.list.insert(CompressionScheme::lz4_framed());
  return l;
}

std::expected<void, AlwaysAcceptedCompressionSchemeList::Error> AlwaysAcceptedCompressionSchemeList::encode(
    Bytes& out) const {
  // Remembered so that a failure at a later entry also removes the entries already appended.
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& s = list[i];
    if (s.scheme_id.size() > 255) {
      out.resize(start);
      return std::unexpected(Error{{}, "Failed to encode compression scheme length"});
    }
    // Counts the id's length byte, the id and the arguments: "ab" with "c" gives 4. For the empty
    // id without arguments it gives 1 though the body is empty, so the prefix is rewritten below.
    const std::uint64_t bound = s.scheme_id.size() + s.arguments.size() + 1;
    // An index rather than a pointer, since the appends below may reallocate out.
    const std::size_t at = out.size();
    const std::size_t width = bev64::encode_append(bound, out);
    if (!s.scheme_id.empty() || !s.arguments.empty()) {
      out.push_back(static_cast<std::uint8_t>(s.scheme_id.size()));
      out.insert(out.end(), s.scheme_id.begin(), s.scheme_id.end());
      out.insert(out.end(), s.arguments.begin(), s.arguments.end());
    }
    const std::uint64_t real = out.size() - at - width;
    if (real != bound) {
      // Overwrites the prefix in the width it already has, so the body does not have to move.
      if (!bev64::encode_padded(std::span<std::uint8_t>(out.data() + at, width), real)) {
        out.resize(start);
        return std::unexpected(Error{{}, "Failed to encode compression scheme length"});
      }
    }
  }
  return {};
}

// Reads entries until the field is used up; an empty field gives an empty list. The first
// malformed entry ends decoding, and the error carries the schemes read before it.
std::expected<AlwaysAcceptedCompressionSchemeList, AlwaysAcceptedCompressionSchemeList::Error>
AlwaysAcceptedCompressionSchemeList::decode(std::span<const std::uint8_t> value) {
  AlwaysAcceptedCompressionSchemeList result;
  std::size_t pos = 0;
  while (pos < value.size()) {
    auto rest = value.subspan(pos);
    auto len = bev64::decode_slice(rest);
    if (!len) return std::unexpected(Error{result.list, "incomplete entry length"});
    // Subtracting the prefix width from the remaining size, rather than adding it to the claimed
    // length, keeps a huge length from overflowing.
    if (len->first > rest.size() - len->second) {
      return std::unexpected(Error{result.list, "entry longer than the field"});
    }
    auto body = rest.subspan(len->second, static_cast<std::size_t>(len->first));
    pos += len->second + body.size();
    CompressionScheme s;
    if (!body.empty()) {
      std::size_t n = body[0];
      // The body needs n + 1 bytes: 03 61 62 has size 3 with n = 3, so it is refused. n = size - 1
      // is fine and leaves no arguments.
      if (n >= body.size()) return std::unexpected(Error{result.list, "scheme id longer than its entry"});
      s.scheme_id.assign(body.begin() + 1, body.begin() + 1 + static_cast<std::ptrdiff_t>(n));
      s.arguments.assign(body.begin() + 1 + static_cast<std::ptrdiff_t>(n), body.end());
    }
    // A repeated scheme is dropped by insert and does not make the field malformed.
    result.list.insert(std::move(s));
  }
  return result;
}

}  // namespace zelto::link2::compression
