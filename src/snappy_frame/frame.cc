/*
 * Encodes content into framed chunks and decodes them again. Encoding puts a header and masked
 * checksum before each block and chooses between compressed and stored form. Decoding has two
 * steps: check_header judges type and length before the body is buffered, then decode turns the
 * body into content. They share one flag, set by decode when it accepts an identifier and
 * consulted by check_header, so one decoder must see the chunks of a stream in order. Whole-buffer
 * decompression runs through the streaming Reader.
 */
#include "snappy_frame/frame.h"

#include <snappy.h>

#include <string>

#include "snappy_frame/crc32c.h"

namespace zelto::snappy_frame {
namespace {

constexpr std::uint8_t kCompressed = 0x00;
constexpr std::uint8_t kUncompressed = 0x01;
constexpr std::uint8_t kPadding = 0xfe;
constexpr std::uint8_t kIdentifier = 0xff;
constexpr std::uint8_t kIdentifierBody[6] = {'s', 'N', 'a', 'P', 'p', 'Y'};

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "snappy_frame"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::kMissingStreamIdentifier:
        return "Snappy stream does not start with a stream identifier";
      case Errc::kBadStreamIdentifier:
        return "Snappy stream identifier is malformed";
      case Errc::kUnskippableChunk:
        return "Snappy stream holds a reserved unskippable chunk";
      case Errc::kChunkTooLarge:
        return "Snappy chunk is longer than a data chunk may be";
      case Errc::kBlockTooLarge:
        return "Snappy block announces more than 65536 bytes";
      case Errc::kCorruptBlock:
        return "Snappy block is corrupt";
      case Errc::kChecksumMismatch:
        return "Snappy chunk checksum does not match its data";
      case Errc::kTruncated:
        return "Snappy stream ends inside a chunk";
      case Errc::kOutputTooLarge:
        return "Snappy stream content exceeds the allowed size";
    }
    // Reached for integers outside Errc, since an error_code can carry any int.
    return "unknown Snappy framing error";
  }
};

// The length is 24 bits, low byte first, and excludes these four header bytes: a stored full block
// has length 65540 and gives 04 00 01.
void put_header(std::uint8_t type, std::size_t len, std::vector<std::uint8_t>& out) {
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(len));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len >> 16));
}

void put_u32(std::uint32_t v, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Error categories compare by address, so all codes must refer to this one instance.
const std::error_category& category() {
  static const Category c;
  return c;
}

void append_stream_identifier(std::vector<std::uint8_t>& out) {
  put_header(kIdentifier, sizeof kIdentifierBody, out);
  out.insert(out.end(), std::begin(kIdentifierBody), std::end(kIdentifierBody));
}

void append_data_chunk(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out) {
  std::uint32_t crc = mask_crc(crc32c(block));
  // An offset, not a pointer, because the resize below may move the buffer.
  std::size_t start = out.size();
  // Compress in place behind room for the header and checksum.
  out.resize(start + 8 + snappy::MaxCompressedLength(block.size()));
  std::size_t clen = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(block.data()), block.size(),
                      reinterpret_cast<char*>(out.data() + start + 8), &clen);
  // A full block must shrink below 65536 - 8192 = 57344 bytes to be kept compressed. Under 8 bytes
  // the eighth rounds to 0, so any saving is enough.
  if (clen < block.size() - block.size() / 8) {
    out.resize(start + 8 + clen);
    // The put helpers only append, so the header is built aside and copied into the 8 bytes left
    // free for it.
    std::vector<std::uint8_t> head;
    put_header(kCompressed, 4 + clen, head);
    put_u32(crc, head);
    std::memcpy(out.data() + start, head.data(), 8);
    return;
  }
  // Compression saves less than an eighth: store the bytes as they are.
  out.resize(start);
  put_header(kUncompressed, 4 + block.size(), out);
  put_u32(crc, out);
  out.insert(out.end(), block.begin(), block.end());
}

std::expected<ChunkDecoder::Kind, std::error_code> ChunkDecoder::check_header(
    std::uint8_t type, std::size_t length) const {
  // Tested before the flag, as this is the one type allowed first; it may also recur later. It
  // counts as data so that its body is buffered and decode can compare it.
  if (type == kIdentifier) {
    if (length != sizeof kIdentifierBody) return std::unexpected(make_error_code(Errc::kBadStreamIdentifier));
    return Kind::kData;
  }
  // Applies to padding and skippable chunks too: none may precede the identifier.
  if (!seen_identifier_) return std::unexpected(make_error_code(Errc::kMissingStreamIdentifier));
  if (type == kCompressed) {
    if (length > kMaxChunkBody) return std::unexpected(make_error_code(Errc::kChunkTooLarge));
    return Kind::kData;
  }
  if (type == kUncompressed) {
    if (length > 4 + kMaxBlock) return std::unexpected(make_error_code(Errc::kChunkTooLarge));
    return Kind::kData;
  }
  if (type == kPadding) return Kind::kSkip;
  // The types 0x00 and 0x01 have returned above, so this refuses exactly the rest of the lower
  // half.
  if (type >= 0x02 && type <= 0x7f) return std::unexpected(make_error_code(Errc::kUnskippableChunk));
  return Kind::kSkip;  // reserved skippable chunks, 0x80 to 0xfd
}

std::expected<std::size_t, std::error_code> ChunkDecoder::decode(
    std::uint8_t type, std::span<const std::uint8_t> body, std::span<std::uint8_t, kMaxBlock> out) {
  if (type == kIdentifier) {
    if (body.size() != sizeof kIdentifierBody ||
        std::memcmp(body.data(), kIdentifierBody, sizeof kIdentifierBody) != 0)
      return std::unexpected(make_error_code(Errc::kBadStreamIdentifier));
    seen_identifier_ = true;
    // No content: Reader finds its output still empty and goes on to the next chunk.
    return 0;
  }
  // Without four bytes there is no checksum to read, and the subspan below would be out of range.
  if (body.size() < 4) return std::unexpected(make_error_code(Errc::kCorruptBlock));
  std::uint32_t want = get_u32(body.data());
  auto data = body.subspan(4);
  std::size_t n = 0;
  if (type == kCompressed) {
    const char* src = reinterpret_cast<const char*>(data.data());
    std::size_t ulen = 0;
    if (!snappy::GetUncompressedLength(src, data.size(), &ulen))
      return std::unexpected(make_error_code(Errc::kCorruptBlock));
    // RawUncompress is not told how much room out has, so the announced length must be checked
    // before it writes.
    if (ulen > kMaxBlock) return std::unexpected(make_error_code(Errc::kBlockTooLarge));
    if (!snappy::RawUncompress(src, data.size(), reinterpret_cast<char*>(out.data())))
      return std::unexpected(make_error_code(Errc::kCorruptBlock));
    n = ulen;
  } else {
    if (data.size() > kMaxBlock) return std::unexpected(make_error_code(Errc::kChunkTooLarge));
    if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
    n = data.size();
  }
  // The checksum covers the decoded bytes, so out has already been written when this fails; its
  // content must then be ignored.
  if (mask_crc(crc32c(out.first(n))) != want)
    return std::unexpected(make_error_code(Errc::kChecksumMismatch));
  return n;
}

// Empty data gives just the 10-byte identifier chunk; 70000 bytes give blocks of 65536 and 4464.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(10 + data.size() + data.size() / 6 + 64);
  append_stream_identifier(out);
  for (std::size_t off = 0; off < data.size(); off += kMaxBlock)
    append_data_chunk(data.subspan(off, std::min(kMaxBlock, data.size() - off)), out);
  return out;
}

namespace {
// Adapts a span to the read interface Reader expects; once the span is used up, read returns 0,
// which means end of input.
class SpanReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> d) : d_(d) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    std::size_t n = std::min(buf.size(), d_.size());
    // An empty span may hold a null pointer, which memcpy must not be given.
    if (n) std::memcpy(buf.data(), d_.data(), n);
    d_ = d_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> d_;
};
}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> decompress(
    std::span<const std::uint8_t> framed, std::size_t max_output) {
  Reader<SpanReader> r{SpanReader(framed)};
  std::vector<std::uint8_t> out;
  std::uint8_t buf[8192];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Written as a subtraction because adding could overflow for a huge limit; out never exceeds
    // max_output, so it cannot wrap. With 70000 bytes and a limit of 69999, the last 4464 bytes
    // meet 4463 of room and are refused.
    if (*n > max_output - out.size()) return std::unexpected(make_error_code(Errc::kOutputTooLarge));
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

}  // namespace zelto::snappy_frame
