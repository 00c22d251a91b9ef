/*
 * Exercises attachment ids through hand-built envelopes: header acceptance, text form, storage
 * choice, borrowed or owned input, and CBOR. id_bytes supplies most inputs, with type tags 16, 17
 * and 18 for hashes and 9 for an envelope that must be refused. Where a buffer should be handed
 * over or borrowed, the tests compare data pointers as well as contents, since a copy would have
 * equal bytes.
 */
#include "types/ids/attachment_id.h"

#include <gtest/gtest.h>

#include "bev64/bev64.h"
#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::types {
namespace {

// Builds an envelope with a constant digest, as no hash is verified. Small tags and lengths take
// one byte each, so id_bytes(16, 32) is 1 + 1 + 32 = 34 bytes and id_bytes(18, 16) is 18.
std::vector<std::uint8_t> id_bytes(std::uint8_t tag, std::size_t digest_len, std::uint8_t fill = 0xab) {
  // Header: one type tag (tag*2, no continuation bit), then the value length, both BEV64.
  std::vector<std::uint8_t> v;
  bev64::encode_append(std::uint64_t{tag} * 2, v);
  bev64::encode_append(digest_len, v);
  v.insert(v.end(), digest_len, fill);
  return v;
}

TEST(AttachmentId, HeaderCheck) {
  using K = AttachmentIdConversionError::Kind;
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool ok;
    // Read only for rows that must fail; accepted rows carry NotHash as a filler.
    K kind;
    // Compared with the whole message; an empty string skips the comparison.
    std::string message_prefix;
  };
  auto short_sha = id_bytes(16, 32);
  short_sha.resize(12);  // announces 32 value bytes, holds 10
  // Semantic tag 48 (continuation bit set) in front of type tag 17.
  std::vector<std::uint8_t> semantic;
  bev64::encode_append(48 * 2 + 1, semantic);
  bev64::encode_append(17 * 2, semantic);
  bev64::encode_append(2, semantic);
  semantic.insert(semantic.end(), {1, 2});
  // The truncated hash is accepted because only the header is read. The one-byte row encodes entry
  // 16 * 2 + 1 = 33, whose continuation bit promises another tag that never comes, so it fails as
  // a TLV error and not as NotHash.
  const Case cases[] = {
      {id_bytes(16, 32), true, K::NotHash, ""},
      {id_bytes(17, 32), true, K::NotHash, ""},
      {id_bytes(18, 16), true, K::NotHash, ""},
      {short_sha, true, K::NotHash, ""},
      {semantic, true, K::NotHash, ""},
      {{}, false, K::Tlv, ""},
      {{(16 * 2 + 1) * 2 + 1}, false, K::Tlv, ""},
      {id_bytes(9, 4), false, K::NotHash, "TLV is not a hash: CBOR"},
  };
  for (const auto& c : cases) {
    auto r = AttachmentId::from_bytes(c.bytes);
    ASSERT_EQ(r.has_value(), c.ok) << c.bytes.size();
    EXPECT_EQ(check_valid_attachment_id(c.bytes).has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(std::ranges::equal(r->bytes(), c.bytes));
      continue;
    }
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.message_prefix.empty()) {
      EXPECT_EQ(r.error().message(), c.message_prefix);
    }
  }
  EXPECT_EQ(AttachmentId::from_bytes(id_bytes(9, 4)).error().debug(), "NotHash(CBOR)");
}

TEST(AttachmentId, TextForm) {
  auto sha = *AttachmentId::from_bytes(id_bytes(16, 32));
  auto xxh = *AttachmentId::from_bytes(id_bytes(18, 16));
  // Unpadded base64 turns 3 bytes into 4 characters: 34 bytes are 11 groups and one spare byte, 44
  // + 2 = 46, while 18 bytes are exactly 6 groups, 24.
  EXPECT_EQ(sha.to_string().size(), 46u);
  EXPECT_EQ(xxh.to_string().size(), 24u);
  EXPECT_EQ(sha.debug(), "AttachmentId(" + sha.to_string() + ")");
  for (const auto& id : {sha, xxh}) {
    auto back = AttachmentId::from_text(id.to_string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, id);
  }
  using K = AttachmentIdConversionError::Kind;
  // Padding is refused, and so are '+' and '/', which belong to the standard alphabet and not the
  // URL-safe one.
  for (const std::string& bad : std::vector<std::string>{sha.to_string() + "=", "IEA+AQ", "IEA/AQ"}) {
    auto r = AttachmentId::from_text(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), K::Base64);
  }
  EXPECT_EQ(AttachmentId::from_text(sha.to_string() + "=").error().message(), "Invalid padding");
  // Decodes fine but is a CBOR envelope.
  auto cbor_text = base::base64url_encode(id_bytes(9, 3));
  EXPECT_EQ(AttachmentId::from_text(cbor_text).error().kind(), K::NotHash);
}

TEST(AttachmentId, InlineAndHeapStorage) {
  // The two sizes sit on either side of kInline, 34.
  auto small = *AttachmentId::from_bytes(id_bytes(17, 32));  // 34 bytes
  auto large = *AttachmentId::from_bytes(id_bytes(17, 33));  // 35 bytes
  EXPECT_TRUE(small.is_inline());
  EXPECT_FALSE(large.is_inline());
  AttachmentId copy = small;
  EXPECT_EQ(copy, small);

  std::vector<std::uint8_t> v = id_bytes(17, 60);
  // Taken before the move so that the same allocation can be recognised in the id and again in the
  // vector that into_vec returns.
  const std::uint8_t* data = v.data();
  auto moved = AttachmentId::from_vec(std::move(v));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->bytes().data(), data);  // no copy
  auto out = std::move(*moved).into_vec();
  EXPECT_EQ(out.data(), data);

  auto bad = AttachmentId::from_vec(id_bytes(9, 50));
  ASSERT_FALSE(bad.has_value());
  // The rejected vector must come back with its contents intact.
  EXPECT_EQ(bad.error().first, id_bytes(9, 50));
}

TEST(AttachmentId, CowBytes) {
  auto good = id_bytes(18, 16);
  auto r = attachment_id_try_from_cow_bytes(CowBytes(std::span<const std::uint8_t>(good)));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<AttachmentIdView>(*r));
  // Equal pointers show that the view borrows `good`, which therefore has to outlive both `r` and
  // `back`.
  EXPECT_EQ(std::get<AttachmentIdView>(*r).bytes().data(), good.data());
  auto back = attachment_id_into_cow_bytes(std::move(*r));
  EXPECT_EQ(std::get<std::span<const std::uint8_t>>(back).data(), good.data());

  // Owned input this time: the failure must return the vector alternative, not a span.
  auto bad = attachment_id_try_from_cow_bytes(CowBytes(id_bytes(9, 2)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bad.error().first), id_bytes(9, 2));
  EXPECT_EQ(bad.error().second.kind(), AttachmentIdConversionError::Kind::NotHash);
}

TEST(AttachmentId, CborForm) {
  auto id = *AttachmentId::from_bytes(id_bytes(18, 16));
  cbor::Writer w;
  id.write_cbor(w);
  auto bytes = w.take();
  // One head byte plus 18 id bytes. The head is 0x40 for a byte string plus the length 18 (0x12),
  // giving 0x52; lengths below 24 fit in the head itself.
  ASSERT_EQ(bytes.size(), 19u);
  EXPECT_EQ(bytes[0], 0x52);
  cbor::Reader r{std::span<const std::uint8_t>(bytes)};
  auto back = AttachmentId::read_cbor(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);

  // 0x44 opens a four-byte string holding tag 9, length 2 and two value bytes: sound CBOR whose
  // content is no hash.
  std::vector<std::uint8_t> not_hash{0x44, (9 * 2) * 2 + 1, 2 * 2 + 1, 1, 2};
  cbor::Reader r2{std::span<const std::uint8_t>(not_hash)};
  EXPECT_EQ(AttachmentId::read_cbor(r2).error().message, "TLV is not a hash: CBOR");
  // A one-character text string, refused for its CBOR type before any envelope is read.
  std::vector<std::uint8_t> text{0x61, 'a'};
  cbor::Reader r3{std::span<const std::uint8_t>(text)};
  EXPECT_EQ(AttachmentId::read_cbor(r3).error().message, "invalid type: string \"a\", expected byte array");
}

}  // namespace
}  // namespace zelto::types
