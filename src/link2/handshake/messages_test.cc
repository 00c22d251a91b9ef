/*
 * Checks the three payload codecs against byte strings written out in hex. Good payloads are
 * decoded, compared with the expected struct and encoded again, which shows that no information is
 * lost on the way. Bad payloads must fail with the right message type, and for Hello and
 * FieldUpdate with the whole input in the error.
 */
#include "link2/handshake/messages.h"

#include <gtest/gtest.h>

#include "test_support/hex.h"

namespace zelto::link2::handshake {
namespace {

using test_support::hex;
using test_support::unhex;

// The text must decode to at most 8 bytes, since the copy does not check the size of the array.
FieldHash h(std::string_view hex8) {
  FieldHash out;
  auto b = unhex(hex8);
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

// Needs one to eight kinds; for other lengths there is no sequence to dereference.
FieldSequence seq(std::initializer_list<std::uint8_t> kinds) {
  std::vector<std::uint8_t> v(kinds);
  return *FieldSequence::of(v);
}

TEST(LinkHelloPayload, DecodesTheWireForms) {
  struct Case {
    const char* name;
    const char* wire;
    std::vector<HelloEntry> entries;
  };
  // Flags and kind share the last byte of a sequence: a1 is 0x80, 0x20 and kind 1, so an own hash
  // follows; e4 adds 0x40 with kind 4, so both follow; 9f is 0x80 and kind 31.
  const Case cases[] = {
      {"empty payload", "", {}},
      {"single 0x80", "80", {{seq({0}), std::nullopt, std::nullopt}}},
      {"[0, 3] without hashes", "00 83", {{seq({0, 3}), std::nullopt, std::nullopt}}},
      {"[0, 3] with known hash only", "00 c3 0102030405060708", {{seq({0, 3}), std::nullopt, h("0102030405060708")}}},
      {"own then known", "a1 1111111111111111 e4 2222222222222222 3333333333333333",
       {{seq({1}), h("1111111111111111"), std::nullopt},
        {seq({4}), h("2222222222222222"), h("3333333333333333")}}},
      {"unknown kinds and the longest sequence", "1f 06 05 00 01 02 03 9f",
       {{seq({31, 6, 5, 0, 1, 2, 3, 31}), std::nullopt, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = unhex(c.wire);
    auto hello = Hello::decode(wire);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->entries, c.entries);
    std::vector<std::uint8_t> again;
    hello->encode(again);
    EXPECT_EQ(hex(again), hex(wire));
  }
}

TEST(LinkHelloPayload, MalformedPayloadsAreKeptWhole) {
  const char* cases[] = {
      "40",                          // a flag byte where a kind stands
      "7f",                          //
      "00 01 02 03 04 05 06 07 80",  // an eighth leading kind
      "00",                          // ends inside a sequence
      "a0 01020304050607",           // own hash one byte short
      "e0 0102030405060708 01",      // known hash missing
      "80 20",                       // a second entry that starts badly
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto wire = unhex(c);
    auto hello = Hello::decode(wire);
    ASSERT_FALSE(hello);
    // The error holds the full payload even when an earlier entry was fine, as with 80 20, where
    // the first byte alone is a complete entry.
    EXPECT_EQ(hello.error(), (MalformedPayload{kHelloType, wire}));
  }
}

TEST(LinkIhuPayload, DecodesAndRefusesOverruns) {
  struct Case {
    const char* wire;
    // Empty when decoding must fail.
    std::optional<Ihu> ihu;
  };
  // In the third row no kinds are unknown, two are requested (0 and 3) and the rest, 1 4 4, is the
  // updated list. Duplicates are kept.
  const Case cases[] = {
      {"00 00", Ihu{{}, {}, {}}},
      {"01 05 00 02", Ihu{{5}, {}, {2}}},
      {"00 02 00 03 01 04 04", Ihu{{}, {0, 3}, {1, 4, 4}}},
      {"", std::nullopt},
      {"00", std::nullopt},
      {"01 05", std::nullopt},     // no room for the second count
      {"00 03 01 02", std::nullopt},  // requested list overruns
      {"02 01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    auto wire = unhex(c.wire);
    auto ihu = Ihu::decode(wire);
    if (!c.ihu) {
      ASSERT_FALSE(ihu);
      EXPECT_EQ(ihu.error().ty, kIhuType);
      continue;
    }
    ASSERT_TRUE(ihu);
    EXPECT_EQ(*ihu, *c.ihu);
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(ihu->encode(again));
    EXPECT_EQ(hex(again), hex(wire));
  }
  // 256 does not fit the one-byte count, and the refusal must write nothing. 255 is the largest
  // list that fits: with the two count bytes it takes 257 bytes.
  std::vector<std::uint8_t> out;
  EXPECT_FALSE((Ihu{std::vector<std::uint8_t>(256, 6), {}, {}}.encode(out)));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE((Ihu{std::vector<std::uint8_t>(255, 6), {}, {}}.encode(out)));
  EXPECT_EQ(out.size(), 257u);
}

TEST(LinkFieldUpdatePayload, DecodesSignaturesAndValues) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* wire;
    std::optional<FieldUpdate> update;
    const char* reencoded;  // when it differs from the wire
  };
  // A signature length of 05 means two bytes, so aabb is the signature and cc the value. In 84 01
  // the signature is present but empty.
  const Case cases[] = {
      {"02", FieldUpdate{2, std::nullopt, {}}, nullptr},
      {"00 616c696365", FieldUpdate{0, std::nullopt, Bytes{'a', 'l', 'i', 'c', 'e'}}, nullptr},
      {"81 05 aabb cc", FieldUpdate{1, Bytes{0xAA, 0xBB}, Bytes{0xCC}}, nullptr},
      {"84 01", FieldUpdate{4, Bytes{}, {}}, nullptr},
      {"64 ff", FieldUpdate{4, std::nullopt, Bytes{0xFF}}, "04 ff"},  // bits 0x20, 0x40 ignored
      {"1f", FieldUpdate{31, std::nullopt, {}}, nullptr},
      {"", std::nullopt, nullptr},
      {"80", std::nullopt, nullptr},           // signature length missing
      {"80 02", std::nullopt, nullptr},        // incomplete two-byte length
      {"80 07 aa", std::nullopt, nullptr},     // signature longer than the rest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    auto wire = unhex(c.wire);
    auto u = FieldUpdate::decode(wire);
    if (!c.update) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error(), (MalformedPayload{kFieldUpdateType, wire}));
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, *c.update);
    std::vector<std::uint8_t> again;
    u->encode(again);
    // 64 ff comes back as 04 ff because encode writes only the low five bits and the signature
    // flag.
    EXPECT_EQ(hex(again), c.reencoded ? hex(unhex(c.reencoded)) : hex(wire));
  }
}

}  // namespace
}  // namespace zelto::link2::handshake
