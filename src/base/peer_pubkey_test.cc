/*
 * Checks a public key value in three representations: a text form of `pk` followed by unpadded
 * base64url, bytes in memory that copies share, and CBOR. Each test stands alone and builds its
 * keys from literal bytes, so the expected texts and encodings can be worked out by hand.
 */
#include "base/peer_pubkey.h"

#include <gtest/gtest.h>

#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::base {
namespace {

std::vector<std::uint8_t> b(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(PeerPubkey, TextForms) {
  PeerPubkey empty;
  EXPECT_EQ(empty.to_string(), "pk");
  EXPECT_EQ(empty.prefix_string(), "pk");
  ASSERT_TRUE(PeerPubkey::parse("pk").has_value());
  EXPECT_TRUE(PeerPubkey::parse("pk")->empty());

  // A P-256 SEC1 compressed key (33 bytes) gives 44 base64url symbols.
  std::vector<std::uint8_t> k(33);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 2);
  PeerPubkey key(k);
  std::string text = key.to_string();
  EXPECT_EQ(text.size(), 2u + 44u);
  EXPECT_EQ(key.prefix_string(), text.substr(0, 17));
  auto parsed = PeerPubkey::parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, key);

  // Rejected in turn: a prefix in the wrong case (twice), no prefix, padding, a symbol outside
  // base64url, and `AR`, whose 12 bits are the byte 0x01 plus four leftover bits 0001 that are not
  // zero.
  for (const char* bad : {"PKAQID", "Pk", "AQID", "pkAQI=", "pkAQ+D", "pkAR"}) {
    EXPECT_FALSE(PeerPubkey::parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(PeerPubkey::parse("pkAQID")->bytes().size(), 3u);
}

TEST(PeerPubkey, CopiesShareBytes) {
  PeerPubkey a(b({1, 2, 3}));
  PeerPubkey c = a;
  EXPECT_EQ(a.bytes().data(), c.bytes().data());
  EXPECT_EQ(a, c);
  // A key that is a prefix of another sorts before it.
  EXPECT_LT(PeerPubkey(b({1})), PeerPubkey(b({1, 0})));
}

TEST(PeerPubkey, CborForms) {
  cbor::Writer w;
  PeerPubkey(b({1, 2, 3})).write_cbor(w);
  EXPECT_EQ(w.take(), b({0x43, 1, 2, 3}));

  struct Case {
    std::vector<std::uint8_t> in;
    bool ok;
    // Left empty on a failing case, it means that only the failure is checked and not its text.
    std::string error;
  };
  const Case cases[] = {
      {b({0x43, 1, 2, 3}), true, ""},
      {b({0x83, 1, 2, 3}), true, ""},
      {b({0x9f, 1, 2, 3, 0xff}), true, ""},
      {b({0x82, 0x19, 0x01, 0x00, 1}), false, "invalid value: integer `256`, expected u8"},
      {b({0x63, 'a', 'b', 'c'}), false, "invalid type: string \"abc\", expected byte array"},
      // A declared count far beyond the input must not be trusted.
      {b({0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1}), false, ""},
  };
  // Byte string (0x43), counted array (0x83) and open-ended array (0x9f up to 0xff) must all read
  // back as the same key.
  for (const auto& c : cases) {
    cbor::Reader r(std::span<const std::uint8_t>(c.in));
    auto k = PeerPubkey::read_cbor(r);
    ASSERT_EQ(k.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*k, PeerPubkey(b({1, 2, 3})));
    } else if (!c.error.empty()) {
      EXPECT_EQ(k.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace zelto::base
