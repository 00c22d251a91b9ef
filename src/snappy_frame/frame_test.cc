// Framing checked both ways against python-snappy's stream codec; the CRC it
// needs comes from crcmod, since its own CRC binding fails on this Python.
#include "snappy_frame/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "snappy_frame/crc32c.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::snappy_frame {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test_support::read_file;
using test_support::write_file;

// The checksum function is replaced before any codec object is created, so both modes use the
// crcmod one.
constexpr const char* kPy = R"(
import sys, crcmod.predefined, snappy, snappy.snappy as impl
impl._crc32c = crcmod.predefined.mkCrcFun('crc-32c')
mode, src, dst = sys.argv[1:4]
data = open(src, 'rb').read()
if mode == 'c':
    out = snappy.StreamCompressor().compress(data)
else:
    d = snappy.StreamDecompressor()
    out = d.decompress(data)
    d.flush()
open(dst, 'wb').write(out)
)";

// Runs python-snappy over `in`; mode "c" compresses, "d" decompresses.
Bytes python_snappy(const char* mode, const Bytes& in) {
  test_support::TempDir dir("zelto-sz");
  const std::string src = dir.file("in").string(), dst = dir.file("out").string();
  write_file(src, in);
  test_support::run_python(kPy, std::string(mode) + " " + src + " " + dst);
  return read_file(dst);
}

// The seed fixes the content, so failures repeat. Compressible data picks letters from a
// 20-character phrase, shifted at random by 0 to 2 places; the other kind is plain random bytes,
// which end up in stored chunks.
Bytes sample(std::size_t n, unsigned seed, bool compressible) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = compressible ? static_cast<std::uint8_t>("the quick brown fox "[(i + rng() % 3) % 20])
                        : static_cast<std::uint8_t>(rng());
  return b;
}

struct Case {
  std::size_t size;
  bool compressible;
};
// The sizes surround the block limit: 65535 and 65536 fit one chunk, 65537 needs a second chunk of
// a single byte, and 200000 makes three full chunks and one of 3392. Size 0 is an identifier
// alone.
const Case kCases[] = {{0, true},      {1, true},      {100, false},     {65535, true},
                       {65536, true},  {65537, false}, {200000, true},   {200000, false}};

TEST(SnappyFrame, OursDecodeByPythonSnappy) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    Bytes data = sample(c.size, static_cast<unsigned>(c.size), c.compressible);
    EXPECT_EQ(python_snappy("d", compress(data)), data);
  }
}

TEST(SnappyFrame, PythonSnappyStreamsDecodeHere) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    Bytes data = sample(c.size, static_cast<unsigned>(c.size) + 7, c.compressible);
    // The limit of 1048576 bytes lies above the largest case, so it plays no part here.
    auto got = decompress(python_snappy("c", data), 1 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, data);
  }
}

TEST(SnappyFrame, Crc32cKnownValueAndPaths) {
  const std::string check = "123456789";
  std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  // The standard CRC-32C check value. Nine bytes take one eight-byte step and one single-byte
  // step.
  EXPECT_EQ(crc32c(s), 0xE3069283u);
  EXPECT_EQ(detail::crc32c_portable(s), 0xE3069283u);
  EXPECT_EQ(crc32c({}), 0u);
  Bytes r = sample(1000, 3, false);
  // The cuts sit around the eight-byte step: 7 stays wholly in the byte loop, 8 is exactly one
  // wide step, and 0 passes an empty first part. Any split must give the CRC of the whole.
  for (std::size_t cut : {0u, 1u, 7u, 8u, 999u}) {
    std::span<const std::uint8_t> all(r);
    EXPECT_EQ(crc32c(all.subspan(cut), crc32c(all.first(cut))), crc32c(all));
    EXPECT_EQ(detail::crc32c_portable(all.subspan(cut), detail::crc32c_portable(all.first(cut))),
              crc32c(all));
  }
}

// A reader over fixed bytes that hands out at most `step` bytes per call and
// reports one interrupted read first.
class ChoppyReader {
 public:
  ChoppyReader(Bytes d, std::size_t step) : d_(std::move(d)), step_(step) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    // Fails the very first call, so a reader that did not repeat interrupted reads would stop at
    // the first header.
    if (!interrupted_) {
      interrupted_ = true;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    // Short counts make the caller loop to fill a header or body; at the end of the data this
    // gives 0, the end mark.
    std::size_t n = std::min({buf.size(), step_, d_.size() - pos_});
    if (n > 0) std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Bytes d_;
  std::size_t step_;
  std::size_t pos_ = 0;
  bool interrupted_ = false;
};

struct VecWriter {
  Bytes out;
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
};

TEST(SnappyFrame, StreamingWriterAndReaderInOddPieces) {
  Bytes data = sample(150000, 9, true);
  Writer<VecWriter> w{VecWriter{}};
  std::mt19937 rng(1);
  for (std::size_t off = 0; off < data.size();) {
    // May be 0, which also covers write_all with an empty span.
    std::size_t n = std::min<std::size_t>(rng() % 5000, data.size() - off);
    ASSERT_TRUE(w.write_all(std::span(data).subspan(off, n)));
    off += n;
  }
  // Needed for the tail: 150000 bytes are two full blocks, written along the way, and 18928 bytes
  // that stay buffered until finish.
  ASSERT_TRUE(w.finish());
  Bytes framed = std::move(w).into_inner().out;
  EXPECT_EQ(framed, compress(data));  // chunking does not depend on the write pattern
  EXPECT_EQ(python_snappy("d", framed), data);

  Reader<ChoppyReader> r{ChoppyReader(framed, 777)};
  Bytes got;
  std::uint8_t buf[1000];
  for (;;) {
    // At least 1, because reading into an empty buffer returns 0 and the loop would take that for
    // the end of the stream.
    auto n = r.read(std::span(buf, 1 + rng() % sizeof buf));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, data);

  // A writer given nothing must still emit the identifier, to match compress of empty data.
  Writer<VecWriter> empty{VecWriter{}};
  ASSERT_TRUE(empty.finish());
  EXPECT_EQ(std::move(empty).into_inner().out, compress({}));
  // A limit of 0 accepts this stream, since the identifier produces no content.
  EXPECT_EQ(decompress(compress({}), 0).value(), Bytes{});
}

// Frames the body exactly as given, adding no checksum and checking nothing, so that tests can
// build invalid chunks.
Bytes chunk(std::uint8_t type, const Bytes& body) {
  Bytes c = {type, static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size() >> 16)};
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SnappyFrame, DamagedStreamsAreRefused) {
  Bytes data = sample(70000, 5, true);
  Bytes good = compress(data);
  // The identifier chunk is 10 bytes: 4 of header and 6 of body. The first data chunk's header
  // follows at 10, its checksum at 14 and its block at 18.
  const Bytes ident(good.begin(), good.begin() + 10);
  const Bytes first_chunk_hdr(good.begin() + 10, good.begin() + 14);

  Bytes bad_crc = good;
  bad_crc[14] ^= 1;  // first data chunk's checksum
  Bytes bad_data = good;
  bad_data[40] ^= 0x55;  // inside the first compressed block

  // An uncompressed chunk whose checksum is right but whose type claims a
  // compressed block announcing 65537 bytes.
  Bytes huge_block = {0x81, 0x80, 0x04};  // varint 65537
  huge_block.resize(100, 0);
  // These checksum bytes are never compared, as the announced length is refused before anything is
  // decompressed.
  Bytes huge_body = {0, 0, 0, 0};
  huge_body.insert(huge_body.end(), huge_block.begin(), huge_block.end());

  struct Bad {
    const char* name;
    Bytes stream;
    Errc want;
  };
  // Several cases sit right at a limit. The stored chunk of 65541 bytes is one over the 65540
  // allowed, the header cut keeps 2 of 4 bytes, and the skippable chunk promises 10 bytes but has
  // 2. The short data chunk cannot even hold its checksum, which counts as a corrupt block rather
  // than a truncated stream.
  const Bad cases[] = {
      {"crc", bad_crc, Errc::kChecksumMismatch},
      {"missing identifier", Bytes(good.begin() + 10, good.end()), Errc::kMissingStreamIdentifier},
      {"bad identifier", cat({chunk(0xff, {'s', 'n', 'a', 'p', 'p', 'y'})}), Errc::kBadStreamIdentifier},
      {"short identifier", cat({chunk(0xff, {'s', 'N', 'a', 'P'})}), Errc::kBadStreamIdentifier},
      {"cut in header", Bytes(good.begin(), good.begin() + 12), Errc::kTruncated},
      {"cut in body", Bytes(good.begin(), good.end() - 1), Errc::kTruncated},
      {"cut in skippable", cat({ident, Bytes{0x80, 10, 0, 0, 1, 2}}), Errc::kTruncated},
      {"unskippable", cat({ident, chunk(0x02, {1, 2, 3})}), Errc::kUnskippableChunk},
      {"oversize compressed", cat({ident, Bytes{0x00, 0xff, 0xff, 0xff}}), Errc::kChunkTooLarge},
      {"oversize stored", cat({ident, chunk(0x01, Bytes(65541, 0))}), Errc::kChunkTooLarge},
      {"block announces too much", cat({ident, chunk(0x00, huge_body)}), Errc::kBlockTooLarge},
      {"short data chunk", cat({ident, chunk(0x01, {1, 2})}), Errc::kCorruptBlock},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decompress(c.stream, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(c.want)) << r.error().message();
  }
  // A damaged block is refused either by the decompressor or by the checksum.
  auto r = decompress(bad_data, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == Errc::kCorruptBlock || r.error() == Errc::kChecksumMismatch);

  // The size limit applies to the content, not to the framed bytes.
  EXPECT_EQ(decompress(good, 69999).error(), make_error_code(Errc::kOutputTooLarge));
  EXPECT_EQ(decompress(good, 70000).value(), data);
}

TEST(SnappyFrame, OversizeChunkIsRefusedBeforeItsBodyIsRead) {
  // Only the header exists: a reader that buffered first would report truncation.
  Bytes s = compress({});
  // Announces 0x7fffff = 8388607 body bytes, far over the 65540 a stored chunk may have.
  Bytes hdr = {0x01, 0xff, 0xff, 0x7f};
  s.insert(s.end(), hdr.begin(), hdr.end());
  Reader<ChoppyReader> r{ChoppyReader(s, 4)};
  std::uint8_t buf[16];
  // One call passes the identifier chunk, which yields no content, and goes on to the bad header.
  auto n = r.read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), make_error_code(Errc::kChunkTooLarge));
  // The failure sticks.
  EXPECT_FALSE(r.read(buf));
}

TEST(SnappyFrame, PaddingSkippableAndRepeatedIdentifiersAreSteppedOver) {
  Bytes a = sample(1000, 1, true), b = sample(3000, 2, false);
  Bytes ca = compress(a), cb = compress(b);
  // The 100000-byte chunk is larger than the reader's buffer of 76494 bytes, so it is skipped in
  // two steps, 76494 and 23506. The second compressed stream brings its own identifier, and the
  // last chunk has no body at all.
  Bytes s = cat({ca, chunk(0xfe, Bytes(300, 0)), chunk(0x80, Bytes(100000, 7)), cb, chunk(0xfd, {})});
  auto got = decompress(s, 1 << 20);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, cat({a, b}));
  EXPECT_EQ(python_snappy("d", s), cat({a, b}));
}

}  // namespace
}  // namespace zelto::snappy_frame
