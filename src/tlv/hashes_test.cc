// Digest envelopes checked against the command-line tools.
#include "tlv/packagers/hashes.h"

#include <gtest/gtest.h>

#include "test_support/hex.h"
#include "tlv/io.h"
#include "tlv/test_util.h"

namespace zelto::tlv::packagers::hashes {
namespace {

using tlv::testing::Bytes;

// The tool's digest of data followed by its 8-byte little-endian length.
Bytes tool_digest(const std::string& tool, const Bytes& data, bool reverse) {
  tlv::testing::TempDir dir;
  Bytes content = data;
  // The tool hashes plain files, so the length that Hasher::hash() adds by itself has to be
  // written into the file here.
  auto len = length_le(data.size());
  content.insert(content.end(), len.begin(), len.end());
  auto path = dir.file("content");
  tlv::testing::write_file(path, content);
  auto out = tlv::testing::run(tool + " " + path.string());
  EXPECT_TRUE(out) << tool;
  // ASSERT cannot be used in a function that returns a value. The empty result makes the caller's
  // comparison fail as well.
  if (!out) return {};
  // The digest is the text before the first space. Output without a space is passed on whole,
  // because find() then returns npos.
  Bytes d = test_support::unhex(out->substr(0, out->find(' ')));
  if (reverse) std::reverse(d.begin(), d.end());
  return d;
}

template <class H>
void check_against(const std::string& tool, bool reverse) {
  // The sizes lie on both sides of 1024, the BLAKE3 chunk size, and of 8192. The hashed content is
  // 8 bytes longer than each, so size 0 still hashes eight zero bytes.
  for (std::size_t n : {0u, 1u, 3u, 1023u, 1024u, 1025u, 8191u, 8193u, 100000u}) {
    SCOPED_TRACE(n);
    Bytes data = tlv::testing::random_bytes(n, n + 17);
    Bytes want = tool_digest(tool, data, reverse);
    TLV got = Hasher<H>().hash(data);
    EXPECT_FALSE(got.semantic_tag);
    ASSERT_EQ(got.type_tags.size(), 1u);
    EXPECT_EQ(got.primary(), H::kTag);
    EXPECT_EQ(got.value.size(), H::kDigestLen);
    EXPECT_TRUE(std::ranges::equal(got.value.bytes(), want));

    io::SliceRead reader(data);
    auto r = Hasher<H>().hash_reader(reader);
    ASSERT_TRUE(r);
    // The count covers the data alone, not the 8 length bytes hashed after it.
    EXPECT_EQ(r->second, n);
    EXPECT_EQ(r->first, got);

    EXPECT_EQ(hash_for_comparison(got, data), true);
    // The first reader has been read to its end, so the comparison needs a new one.
    io::SliceRead again(data);
    EXPECT_EQ(hash_reader_for_comparison(got, again), true);
  }
}

TEST(Hashes, Sha256MatchesSha256sum) { check_against<Sha256>("sha256sum", false); }
TEST(Hashes, Blake3MatchesB3sum) { check_against<Blake3>("b3sum --no-names", false); }
// The stored XXH3-128 digest is the byte reverse of the tool's canonical text.
TEST(Hashes, Xxh3MatchesXxhsum) { check_against<Xxh3_128>("xxhsum -H2", true); }

TEST(Hashes, ContentHashIsBytesThenLength) {
  Bytes abc = {0x61, 0x62, 0x63};
  Bytes with_len = {0x61, 0x62, 0x63, 3, 0, 0, 0, 0, 0, 0, 0};
  // update() and finalize() hash just the bytes given, without the length; hash() is what adds it.
  // The right-hand side therefore spells out the 3 as eight little-endian bytes.
  EXPECT_EQ(Hasher<Blake3>().hash(abc), std::move(Hasher<Blake3>().update(with_len)).finalize());
  Bytes zeros(8, 0);
  EXPECT_EQ(Hasher<Sha256>().hash(Bytes{}), std::move(Hasher<Sha256>().update(zeros)).finalize());
}

// Yields one byte per read, with an interruption before each.
struct TrickleReader {
  Bytes data;
  std::size_t pos = 0;
  bool interrupt = true;
  std::optional<std::error_code> fail_at_end;
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    // The flag flips on every call, so the three bytes of `abc` take eight reads: four
    // interruptions, three bytes and the end. A reader that gave up on an interruption would get
    // nothing.
    if (interrupt) {
      interrupt = false;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    interrupt = true;
    if (pos == data.size()) {
      if (fail_at_end) return std::unexpected(*fail_at_end);
      return 0;
    }
    buf[0] = data[pos++];
    return 1;
  }
};

TEST(Hashes, ReaderRetriesInterruptionsAndReportsErrors) {
  Bytes abc = {0x61, 0x62, 0x63};
  TrickleReader r{abc, 0, true, std::nullopt};
  auto got = Hasher<Xxh3_128>().hash_reader(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, 3u);
  EXPECT_EQ(got->first, Hasher<Xxh3_128>().hash(abc));

  // The failure comes after all three bytes were delivered. The caller must still get the error
  // and not a digest of what had arrived.
  TrickleReader bad{abc, 0, true, std::make_error_code(std::errc::io_error)};
  auto e = Hasher<Xxh3_128>().hash_reader(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), std::make_error_code(std::errc::io_error));

  TLV expected = Hasher<Xxh3_128>().hash(abc);
  TrickleReader bad2{abc, 0, true, std::make_error_code(std::errc::io_error)};
  auto c = hash_reader_for_comparison(expected, bad2);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), HashFunctionError::Kind::IoError);
}

TEST(Hashes, Comparisons) {
  Bytes data = {1, 2, 3, 4};
  TLV digest = Hasher<Blake3>().hash(data);
  // Only value bytes count: a semantic tag or extra layers play no part.
  TLV tagged = digest.clone();
  tagged.semantic_tag = SemanticTag::ZeltoContainerHash;
  EXPECT_EQ(hash_for_comparison(tagged, data), true);
  EXPECT_EQ(hash_for_comparison(digest, Bytes{1, 2, 3}), false);

  // Three outcomes: an error, a report holding both digests when they differ, or an empty optional
  // when they match.
  auto rep = hash_for_comparison_reporting(digest, Bytes{9});
  ASSERT_TRUE(rep && *rep);
  EXPECT_TRUE(std::ranges::equal((*rep)->expected, digest.value.bytes()));
  EXPECT_TRUE(std::ranges::equal((*rep)->computed, Hasher<Blake3>().hash(Bytes{9}).value.bytes()));
  auto eq = hash_for_comparison_reporting(digest, data);
  ASSERT_TRUE(eq);
  EXPECT_FALSE(*eq);

  // A 16-byte value under the SHA-256 tag is simply not equal.
  TLV short_digest(std::nullopt, {TypeTag::Sha2256}, Bytes(16, 0));
  EXPECT_EQ(hash_for_comparison(short_digest, data), false);

  TLV not_hash(std::nullopt, {TypeTag::CBOR}, Bytes{});
  auto e = hash_for_comparison(not_hash, data);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), HashFunctionError::not_a_hash_function());
  io::SliceRead reader(data);
  // EXPECT_FALSE holds here only for an error: a result that carries the answer false would itself
  // test as true.
  EXPECT_FALSE(hash_reader_for_comparison(not_hash, reader));
}

}  // namespace
}  // namespace zelto::tlv::packagers::hashes
