#include "sync_docs/protocol/sync_negotiation.h"

#include <gtest/gtest.h>

#include "cbor/writer.h"
#include "sync_docs/protocol/version.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/ids/zelto_metadata.h"

namespace zelto::sync_docs::protocol {
namespace {

using test_support::hex;
using test_support::unhex;
using Bytes = std::vector<std::uint8_t>;
using K = SyncNegotiationError::Kind;

const Bytes kExample = unhex("1b 37 07 05 07 0b");

SyncNegotiation example() {
  const ProtocolFlags flags{ProtocolFlag::NoV2, ProtocolFlag::NoV3, ProtocolFlag::Ds509Fix};
  return SyncNegotiation::from_local_capabilities(number(ProtocolVersion::V13), number(ProtocolVersion::V27),
                                                  flags.codes());
}

TEST(SyncNegotiation, KnownVectorDecodesAndReencodes) {
  auto decoded = SyncNegotiation::decode(kExample);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, example());
  Bytes out;
  ASSERT_TRUE(example().encode(out).has_value());
  EXPECT_EQ(hex(out), hex(kExample));

  // The decoded numbers, handed to an outside CBOR reader, are the ones the vector stands for.
  cbor::Writer w;
  w.array(3);
  w.u64(decoded->min_supported_version);
  w.u64(decoded->max_supported_version);
  w.array(decoded->flags.size());
  for (auto f : decoded->flags) w.u64(f);
  const std::string verdict = test_support::run_python(
      "import sys, cbor2\n"
      "v = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "print('ok' if v == [13, 27, [2, 3, 5]] else 'got %r' % (v,))\n",
      hex(w.data()));
  EXPECT_EQ(verdict, "ok\n");
}

TEST(SyncNegotiation, TravelsAsKeyTwoOfThePeerMetadataBlock) {
  types::ZeltoMetadata block;
  ASSERT_TRUE(block.set(example()).has_value());
  // Key, one-byte length, value.
  EXPECT_EQ(hex(block.bytes()), "020d" + hex(kExample));
  auto back = block.get<SyncNegotiation>();
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, example());
}

TEST(SyncNegotiation, EncodesLargeNumbersAndIgnoresTrailingBytes) {
  SyncNegotiation n{300, 0xFFFFFFFFu, {0, 127, 128, ~std::uint64_t{0}}};
  Bytes out;
  ASSERT_TRUE(n.encode(out).has_value());
  auto back = SyncNegotiation::decode(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, n);
  // A newer peer may append to the value.
  out.insert(out.end(), {0xAA, 0xBB, 0x00});
  back = SyncNegotiation::decode(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, n);
  // No flags at all.
  auto empty = SyncNegotiation::decode(unhex("2f 37 01"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (SyncNegotiation{23, 27, {}}));
}

TEST(SyncNegotiation, ShortOrOutOfRangeValuesDoNotDecode) {
  struct Case {
    std::string_view bytes;
    K kind;
    std::uint64_t detail;
  };
  const Case cases[] = {
      {"", K::MissingMinimum, 0},
      {"1b", K::MissingMaximum, 0},
      {"1b 37", K::MissingCount, 0},
      {"1b 37 07 05 07", K::MissingFlagCode, 2},  // count 3, two codes
      {"1b 37 07 05 06 0b", K::MissingFlagCode, 2},  // the second code announces two bytes, the third is cut
      {"1b 02", K::MissingMaximum, 0},            // a two-byte number with one byte
      // A count far beyond the bytes that follow fails without reserving for it.
      {"1b 37 00 ff ff ff ff ff ff ff ff 05", K::MissingFlagCode, 1},
      {"1b 37 fe ff 05", K::MissingFlagCode, 1},
      // A version number wider than 32 bits is refused, not cut down to another version.
      {"f0 00 00 00 01 1b 07", K::VersionOutOfRange, 0x700000001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto d = SyncNegotiation::decode(unhex(c.bytes));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), c.kind);
    EXPECT_EQ(d.error().detail(), c.detail);
    EXPECT_FALSE(d.error().message().empty());
  }
}

}  // namespace
}  // namespace zelto::sync_docs::protocol
