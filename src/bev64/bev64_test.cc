/*
 * Checks the varint against fixed examples, at the edges of each length, and with pseudo-random
 * numbers in padded form. Most tests encode a number, compare the bytes or the length, and decode
 * it again, through the slice decoder, the reader-based one or both. The reader tests feed that
 * decoder from a source that interrupts, fails or ends early, to tell apart retried errors,
 * reported errors and plain end of input.
 */
#include "bev64/bev64.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zelto::bev64 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes enc(std::uint64_t n) {
  Bytes out(kMaxLen);
  // The buffer starts at the maximum length so that any number fits; encode runs as the argument,
  // before resize trims the buffer to the length it returned.
  out.resize(encode(n, out));
  return out;
}

struct Example {
  std::uint64_t n;
  Bytes bytes;
};

// The published examples of the format, verbatim.
const Example kExamples[] = {
    {0, {0x01}},
    {1, {0x03}},
    {5, {0x0B}},
    {127, {0xFF}},
    {128, {0x02, 0x80}},
    {300, {0x06, 0x2C}},
    {16383, {0xFE, 0xFF}},
    {16384, {0x04, 0x40, 0x00}},
    {std::uint64_t{1} << 56, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {~std::uint64_t{0}, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {(std::uint64_t{1} << 56) - 1, {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

// Worked example: 300 is 0x12C and needs two bytes. Its high part 1 is shifted left by two and
// joined with the marker bit 0b10, which gives 0x06; the low byte 0x2C follows.
TEST(Bev64, ExamplesEncodeAndDecode) {
  for (const auto& ex : kExamples) {
    SCOPED_TRACE(ex.n);
    EXPECT_EQ(enc(ex.n), ex.bytes);
    EXPECT_EQ(encode_len(ex.n), ex.bytes.size());
    auto d = decode_slice(ex.bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, ex.n);
    EXPECT_EQ(d->second, ex.bytes.size());
    Cursor c(ex.bytes);
    auto r = decode_from_reader(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, ex.n);
    EXPECT_EQ(r->second, ex.bytes.size());
  }
}

TEST(Bev64, CapacityBoundaries) {
  // Largest value of each length, then the first value of the next.
  const std::uint64_t largest[] = {127,           16383,           2097151,           268435455,
                                   34359738367ULL, 4398046511103ULL, 562949953421311ULL, 72057594037927935ULL};
  // Entry i is 2^(7(i+1)) - 1, since each byte adds seven value bits up to eight bytes. From 2^56
  // on the first byte holds no value bits and eight full bytes follow, so nine bytes reach the
  // 64-bit maximum.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(encode_len(largest[i]), i + 1);
    EXPECT_EQ(encode_len(largest[i] + 1), i + 2);
    for (std::uint64_t v : {largest[i], largest[i] + 1}) {
      auto e = enc(v);
      auto d = decode_slice(e);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->first, v);
    }
  }
  EXPECT_EQ(encode_len(~std::uint64_t{0}), 9u);
}

TEST(Bev64, FirstByteAnnouncesLength) {
  EXPECT_EQ(encoded_len_from_first(0x00), 9u);
  EXPECT_EQ(encoded_len_from_first(0x80), 8u);
  EXPECT_EQ(encoded_len_from_first(0x01), 1u);
  EXPECT_EQ(encoded_len_from_first(0x02), 2u);
}

struct Padded {
  std::uint64_t n;
  std::size_t len;
  Bytes bytes;
};

TEST(Bev64, PaddedExamples) {
  const Padded cases[] = {
      {5, 4, {0x08, 0x00, 0x00, 0x05}},
      {300, 3, {0x04, 0x01, 0x2C}},
      {0, 9, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // Exactly the minimal length gives the minimal form.
      {300, 2, {0x06, 0x2C}},
      {0, 1, {0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // Filled with a value other than zero, so that a padding byte left unwritten would show in the
    // comparison.
    Bytes buf(c.len, 0xAA);
    auto r = encode_padded(buf, c.n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.len);
    EXPECT_EQ(buf, c.bytes);
    auto d = decode_slice(buf);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->first, c.n);
    EXPECT_EQ(d->second, c.len);
  }
}

TEST(Bev64, PaddedTooShortReportsNeededLength) {
  Bytes buf(1, 0xAA);
  auto r = encode_padded(buf, 128);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 2u);
  EXPECT_EQ(buf[0], 0xAA);  // nothing written
}

TEST(Bev64, PaddedRoundTripAllLengths) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The random shift spreads the numbers over all magnitudes; unshifted 64-bit values would
    // nearly always need nine bytes and leave the shorter forms untested.
    std::uint64_t n = rng() >> (rng() % 64);
    for (std::size_t len = encode_len(n); len <= 9; ++len) {
      std::uint8_t buf[9];
      ASSERT_TRUE(encode_padded(std::span<std::uint8_t>(buf, len), n));
      auto d = decode_slice(std::span<const std::uint8_t>(buf, len));
      ASSERT_TRUE(d);
      EXPECT_EQ(d->first, n);
      EXPECT_EQ(d->second, len);
    }
  }
}

TEST(Bev64, TruncatedInputIsIncomplete) {
  // An empty input, then first bytes that announce more than is there: 0x06 means 2 bytes and has
  // 1, 0x00 means 9 and has 8, 0x80 means 8 and has 2.
  const Bytes cases[] = {{}, {0x06}, {0x00, 1, 2, 3, 4, 5, 6, 7}, {0x80, 1}};
  for (const auto& b : cases) {
    EXPECT_FALSE(decode_slice(b));
    Cursor c(b);
    auto r = decode_from_reader(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::IncompleteData);
    EXPECT_EQ(r.error().message(), "The provided BEV64 data was incomplete");
  }
}

TEST(Bev64, DecodeIgnoresTrailingBytes) {
  // 0x08 has three trailing zero bits, so the number takes four bytes; the reader must stop there
  // and leave the two 0xFF bytes unread.
  Bytes b = {0x08, 0x00, 0x00, 0x05, 0xFF, 0xFF};
  Cursor c(b);
  auto r = decode_from_reader(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 5u);
  EXPECT_EQ(r->second, 4u);
  EXPECT_EQ(c.position(), 4u);
}

// A reader that hands out one byte per read, with interruptions and a failure
// after a given number of bytes.
struct TrickleReader {
  Bytes data;
  std::size_t pos = 0;
  // Compared with `pos`, so it counts the bytes delivered before the failure; SIZE_MAX is never
  // reached and means no failure.
  std::size_t fail_at = SIZE_MAX;
  bool interrupt_next = true;
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    if (interrupt_next) {
      interrupt_next = false;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    // Re-armed on each real read, so every byte, failure or end of input is preceded by one
    // interruption.
    interrupt_next = true;
    if (pos == fail_at) return std::unexpected(std::make_error_code(std::errc::connection_reset));
    if (pos == data.size() || buf.empty()) return 0;
    buf[0] = data[pos++];
    return 1;
  }
};

TEST(Bev64, ReaderRetriesInterruptionsAndReportsOtherErrors) {
  // Nine bytes, each behind an interruption, take 18 calls to read; the decoder must neither give
  // up nor lose a byte.
  TrickleReader ok{{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, SIZE_MAX, true};
  auto r = decode_from_reader(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, ~std::uint64_t{0});
  EXPECT_EQ(r->second, 9u);

  // The first byte arrives and announces one more, then the failure at position 1 hits the second
  // read.
  TrickleReader bad{{0x06, 0x2C}, 0, 1, true};
  auto e = decode_from_reader(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), Error::Kind::IOError);
  EXPECT_EQ(e.error().io(), std::make_error_code(std::errc::connection_reset));
  EXPECT_EQ(e.error().message(), std::make_error_code(std::errc::connection_reset).message());

  // The same first byte, but the source ends instead of failing, which must come out as incomplete
  // data and not as an I/O error.
  TrickleReader cut{{0x06}, 0, SIZE_MAX, true};
  auto i = decode_from_reader(cut);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error(), Error::incomplete_data());
}

}  // namespace
}  // namespace zelto::bev64
