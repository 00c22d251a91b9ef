/*
 * Packs byte strings into single Snappy blocks, unpacks them, and wraps a reader so that framed
 * Snappy data is decoded as it is read. The block functions work on whole buffers and report
 * failures as Errc codes inside a CompressionError. On the stream side FrameRead is the reader
 * handed out; it delegates to the frame decoder, whose inner reader is a BoxedRead.
 */
#include "tlv/packagers/compression.h"

#include <snappy.h>

#include "snappy_frame/frame.h"

#include <cstring>
#include <string>

namespace zelto::tlv::packagers::compression {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "snappy"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::CorruptInput:
        return "snappy: corrupt input";
      case Errc::TooLarge:
        return "snappy: decompressed length exceeds the maximum message size";
      case Errc::InputTooLarge:
        return "snappy: input too large to compress";
    }
    return "snappy: unknown error";
  }
};

}  // namespace

const std::error_category& category() {
  // Error codes compare their categories by address, so every code must refer to this one object.
  static const Category c;
  return c;
}

std::expected<std::vector<std::uint8_t>, CompressionError> compress(std::span<const std::uint8_t> in) {
  std::uint64_t n = in.size();
  // Worst-case block size: 65536 bytes in give 32 + 65536 + 10922 = 76490. RawCompress does no
  // bounds check on its output, so the buffer must be this large.
  std::uint64_t cap = 32 + n + n / 6;
  if (n >= (std::uint64_t{1} << 32) || cap >= (std::uint64_t{1} << 32))
    return std::unexpected(CompressionError::io(make_error_code(Errc::InputTooLarge)));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(cap));
  std::size_t written = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()),
                      &written);
  out.resize(written);
  return out;
}

std::expected<std::vector<std::uint8_t>, CompressionError> decompress(std::span<const std::uint8_t> in,
                                                                      std::uint64_t max_len) {
  std::size_t len = 0;
  if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(in.data()), in.size(), &len))
    return std::unexpected(CompressionError::io(make_error_code(Errc::CorruptInput)));
  if (len > max_len) return std::unexpected(CompressionError::io(make_error_code(Errc::TooLarge)));
  // No element of a block expands more than 64 bytes out of 3 in; a block
  // claiming more than that is corrupt, and is refused before allocating.
  if (len / 64 > in.size() / 3 + 1) return std::unexpected(CompressionError::io(make_error_code(Errc::CorruptInput)));
  // The checks above bound this allocation: a 30-byte block may announce at most 767 bytes, since
  // 768 / 64 = 12 exceeds 30 / 3 + 1 = 11.
  std::vector<std::uint8_t> out(len);
  // A readable length header says nothing about the body, so corruption can still surface here;
  // the partly filled buffer is then dropped.
  if (!snappy::RawUncompress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data())))
    return std::unexpected(CompressionError::io(make_error_code(Errc::CorruptInput)));
  return out;
}

namespace {

// The boxed reader as the frame reader's inner reader.
struct BoxedRead {
  // Owned, and must not be null, because read() dereferences it unchecked.
  io::DynRead r;
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) { return r->read(buf); }
};

class FrameRead final : public io::Read {
 public:
  explicit FrameRead(io::DynRead inner) : reader_(BoxedRead{std::move(inner)}) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override { return reader_.read(buf); }

 private:
  snappy_frame::Reader<BoxedRead> reader_;
};

// The header spells these sizes as plain numbers; a differing frame decoder stops the build here.
static_assert(kFrameInputBuffer == snappy_frame::kMaxCompressedBlock);
static_assert(kFrameOutputBuffer == snappy_frame::kMaxBlock);

}  // namespace

io::DynRead decompression_adapter(io::DynRead inner) { return std::make_unique<FrameRead>(std::move(inner)); }

}  // namespace zelto::tlv::packagers::compression
