#include "types/ids/zelto_metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto::types {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A test field: its value is raw bytes; encoding fails for a value holding 0xEE, decoding
// for a value starting with 0xDD.
template <std::uint8_t K>
struct RawField {
  static constexpr std::uint8_t kKey = K;
  using Error = std::string;
  Bytes v;
  std::expected<void, Error> encode(Bytes& out) const {
    for (auto b : v) {
      if (b == 0xEE) return std::unexpected("cannot encode");
      out.push_back(b);
    }
    return {};
  }
  static std::expected<RawField, Error> decode(std::span<const std::uint8_t> in) {
    if (!in.empty() && in[0] == 0xDD) return std::unexpected("cannot decode");
    return RawField{Bytes(in.begin(), in.end())};
  }
};
using F1 = RawField<1>;
using F2 = RawField<2>;
using F3 = RawField<3>;

TEST(ZeltoMetadata, SetWritesMinimalLengths) {
  ZeltoMetadata m;
  EXPECT_FALSE(m.get<F2>().has_value());
  ASSERT_TRUE(m.set(F2{{0xA, 0xB, 0xC}}).has_value());
  EXPECT_EQ(m.bytes(), (Bytes{2, 3 * 2 + 1, 0xA, 0xB, 0xC}));
  ASSERT_TRUE(m.get<F2>().has_value());
  EXPECT_EQ(m.get<F2>()->value().v, (Bytes{0xA, 0xB, 0xC}));

  ZeltoMetadata big;
  ASSERT_TRUE(big.set(F2{Bytes(128, 7)}).has_value());
  ASSERT_EQ(big.bytes().size(), 3u + 128u);
  EXPECT_EQ(big.bytes()[1], 0x02);
  EXPECT_EQ(big.bytes()[2], 0x80);  // minimal BEV64 of 128
  EXPECT_EQ(big.get<F2>()->value().v.size(), 128u);
}

TEST(ZeltoMetadata, SetReplacesAndMovesToTheEnd) {
  ZeltoMetadata m(Bytes{2, 3, 0x22, 1, 3, 0x11});  // [key 2][key 1]
  ASSERT_TRUE(m.set(F2{{0x33, 0x44}}).has_value());
  EXPECT_EQ(m.bytes(), (Bytes{1, 3, 0x11, 2, 5, 0x33, 0x44}));

  // The third of three entries of different lengths is replaced; the first two stay in place.
  ZeltoMetadata three(Bytes{1, 3, 0xA, 2, 5, 0xB, 0xB, 3, 7, 0xC, 0xC, 0xC});
  ASSERT_TRUE(three.set(F3{{0xF}}).has_value());
  EXPECT_EQ(three.bytes(), (Bytes{1, 3, 0xA, 2, 5, 0xB, 0xB, 3, 3, 0xF}));

  // A failing encoder leaves the other entries byte for byte; its old entry stays removed.
  ZeltoMetadata f(Bytes{1, 3, 0xA, 2, 3, 0xB});
  auto r = f.set(F1{{0x1, 0xEE}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(f.bytes(), (Bytes{2, 3, 0xB}));
}

TEST(ZeltoMetadata, DegradedReading) {
  struct Case {
    Bytes block;
    bool has1;
    bool has2;
  };
  const Case cases[] = {
      {{}, false, false},
      {{1}, false, false},
      {{1, 10 * 2 + 1, 0, 0, 0}, false, false},   // declares 10 value bytes, holds 3
      {{1, 3, 0xA, 2, 9, 0xB}, true, false},       // second entry cut short
      {{1, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}, false, false},  // length near 2^64
      {{1, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0x5}, true, false},                      // padded length form
      {{9, 1, 2, 3, 0xB}, false, true},            // unknown key skipped
  };
  for (const auto& c : cases) {
    ZeltoMetadata m(c.block);
    EXPECT_EQ(m.get<F1>().has_value(), c.has1) << c.block.size();
    EXPECT_EQ(m.get<F2>().has_value(), c.has2) << c.block.size();
  }
  // The first entry for a key counts, even when it fails to decode.
  ZeltoMetadata dup(Bytes{2, 3, 0xDD, 2, 3, 0x01});
  ASSERT_TRUE(dup.get<F2>().has_value());
  EXPECT_FALSE(dup.get<F2>()->has_value());
  // set appends after an unreadable tail.
  ZeltoMetadata tail(Bytes{1, 3, 0xA, 2, 9});
  ASSERT_TRUE(tail.set(F3{{0x7}}).has_value());
  EXPECT_EQ(tail.bytes(), (Bytes{1, 3, 0xA, 2, 9, 3, 3, 0x7}));
}

TEST(ZeltoMetadata, EntryWalkAndRemove) {
  ZeltoMetadata m(Bytes{1, 3, 0xA, 2, 5, 0xB, 0xB, 3, 3, 0xC});
  auto e1 = m.entries_mut();
  ASSERT_TRUE(e1.has_value());
  EXPECT_EQ(e1->key(), 1);
  auto e2 = std::move(*e1).next();
  ASSERT_TRUE(e2.has_value());
  EXPECT_EQ(e2->key(), 2);
  EXPECT_EQ(e2->start(), 3u);
  EXPECT_EQ(e2->value_offset(), 5u);
  EXPECT_EQ(e2->end(), 7u);
  auto e3 = std::move(*e2).remove();
  ASSERT_TRUE(e3.has_value());
  EXPECT_EQ(e3->key(), 3);
  EXPECT_EQ(e3->start(), 3u);
  EXPECT_EQ(m.bytes(), (Bytes{1, 3, 0xA, 3, 3, 0xC}));
  EXPECT_FALSE(std::move(*e3).next().has_value());

  auto h = ZeltoMetadataEntry::read_header(Bytes{7, 0x02, 0x80});
  EXPECT_FALSE(h.has_value());  // two-byte length announcing 128 bytes
  h = ZeltoMetadataEntry::read_header(Bytes{7, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->header_len, 10u);
  EXPECT_EQ(h->entry_len, 10u);
}

}  // namespace
}  // namespace zelto::types
