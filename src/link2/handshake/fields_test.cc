/*
 * Exercises field hashing, the sequence encoding, slot state changes, the permissions codec and
 * the hashes carried in certificates. Most tests walk a table of cases and name each one with
 * SCOPED_TRACE, so a failure points at its row. Expected hashes come from the openssl command line
 * rather than from the code under test, and the certificates are built by openssl too, then parsed
 * and handed to CertificateHashes.
 */
#include "link2/handshake/fields.h"

#include <gtest/gtest.h>


#include "auth/link/parse.h"
#include "link2/handshake/test_certs.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::link2::handshake {
namespace {

using test_support::hex;
using test_support::run_checked;
using test_support::run_with_input;
using test_support::shell_quote;
using test_support::unhex;

using testing::text;

// The five values all differ, so a hash over the wrong kind or in the wrong order does not match
// by accident. Two of them contain a zero byte, which would expose code that stops at a
// terminator.
LinkFields sample_fields() {
  return LinkFields::local(text("user-7"), FieldValue(unhex("0300aabbcc")), text("{\"name\":\"p\"}"),
                           FieldValue(unhex("00ff1020")), FieldValue(unhex("a1 01 82 01 02")));
}

// SHA-256 of `input` by openssl, the first 8 bytes in hex.
std::string openssl_hash8(const std::vector<std::uint8_t>& input) {
  int status = 0;
  std::string out = run_with_input("openssl dgst -sha256 -r", std::string(input.begin(), input.end()), &status);
  EXPECT_EQ(test_support::exit_code(status), 0) << out;
  // With -r openssl prints the hex digest ahead of the file name, so the first 16 characters are
  // the first 8 bytes of the digest.
  return out.substr(0, 16);
}

TEST(LinkFieldHash, MatchesOpensslOverConcatenatedValuesAndSalt) {
  const LinkFields fields = sample_fields();
  const LinkFields empty = LinkFields::local({}, {}, {}, {}, {});
  const std::vector<std::uint8_t> salt = unhex("00112233445566778899aabbccddeeff0011223344556677 8899aabbccddeeff");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> kinds;
    // Points at one of the locals above, which outlive the table.
    const LinkFields* fields;
    std::vector<std::uint8_t> salt;
  };
  const Case cases[] = {
      {"empty user id hashes the salt alone", {0}, &empty, salt},
      {"user id then identity service metadata", {0, 3}, &fields, salt},
      {"permissions", {1}, &fields, salt},
      {"metadata block", {4}, &fields, salt},
      {"peer metadata, no salt", {2}, &fields, {}},
      {"a kind twice", {3, 3}, &fields, unhex("01")},
      {"every kind", {0, 1, 2, 3, 4}, &fields, salt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seq = FieldSequence::of(c.kinds);
    ASSERT_TRUE(seq);
    // The hash input is rebuilt by hand: the values in the order of the kinds, then the salt, with
    // no lengths, separators or kind numbers between them. For {3, 3} the same value goes in
    // twice.
    std::vector<std::uint8_t> input;
    for (std::uint8_t k : c.kinds) {
      auto v = c.fields->value(static_cast<FieldKind>(k)).bytes();
      input.insert(input.end(), v.begin(), v.end());
    }
    input.insert(input.end(), c.salt.begin(), c.salt.end());
    FieldHash h = FieldHash::hash(*seq, *c.fields, c.salt);
    EXPECT_EQ(h.hex(), openssl_hash8(input));
    // For known kinds the checked form must give the same hash as the plain one.
    EXPECT_EQ(FieldHash::try_hash(*seq, *c.fields, c.salt), h);
  }
  // The state of a slot does not enter the hash.
  LinkFields untracked = fields;
  untracked.slot(FieldKind::PeerMetadata).state = FieldState::Untracked;
  auto seq = FieldSequence::of({FieldKind::PeerMetadata});
  EXPECT_EQ(FieldHash::hash(seq, untracked, salt), FieldHash::hash(seq, fields, salt));
  // A kind this version does not know cannot be hashed.
  const std::uint8_t unknown[] = {0, 5};
  // Kind 5 is the first number past the known ones. The known kind 0 in front of it does not help:
  // the result is empty, not a hash over the part that is known.
  EXPECT_FALSE(FieldHash::try_hash(*FieldSequence::of(unknown), fields, salt));
}

// The integer form puts the first kind in the lowest byte. [0, 3] becomes 0 + 3 * 256 = 768, and
// [4, 0, 2] becomes 0x020004.
TEST(LinkFieldSequence, IntegerFormDebugFormAndUnknownKinds) {
  struct Case {
    std::vector<std::uint8_t> kinds;
    // Empty when the integer would not read back as the same sequence: [3, 0] would give 3, which
    // reads back as [3].
    std::optional<std::uint64_t> integer;
    const char* debug;
    std::vector<std::uint8_t> unknown;
  };
  const Case cases[] = {
      {{0, 3}, 768, "FieldSequence[0, 3]", {}},
      {{1}, 1, "FieldSequence[1]", {}},
      {{0}, 0, "FieldSequence[0]", {}},
      {{4, 0, 2}, 0x020004, "FieldSequence[4, 0, 2]", {}},
      {{3, 0}, std::nullopt, "FieldSequence[3, 0]", {}},  // trailing zero kind is lost
      {{1, 6, 31, 5}, 0x051F0601, "FieldSequence[1, 6, 31, 5]", {6, 31, 5}},
      {{1, 2, 3, 4, 1, 2, 3, 4}, 0x0403020104030201, "FieldSequence[1, 2, 3, 4, 1, 2, 3, 4]", {}},
  };
  for (const Case& c : cases) {
    auto seq = FieldSequence::of(c.kinds);
    ASSERT_TRUE(seq);
    SCOPED_TRACE(seq->debug_string());
    EXPECT_EQ(seq->debug_string(), c.debug);
    EXPECT_EQ(seq->to_integer(), c.integer);
    // [0] is the one sequence ending in zero that survives the round trip here, since 0 reads back
    // as [0].
    if (c.integer) {
      EXPECT_EQ(FieldSequence::from_integer(*c.integer), *seq);
    }
    // filter returns the kinds that are not known, in sequence order.
    EXPECT_EQ(seq->filter(), c.unknown);
  }
  // Eight kinds fill a 64-bit integer at one byte each, so nine are refused, as is an empty list.
  const std::vector<std::uint8_t> nine(9, 1);
  EXPECT_FALSE(FieldSequence::of(std::span<const std::uint8_t>{}));
  EXPECT_FALSE(FieldSequence::of(nine));
  // Certificates may name kinds beyond 5 bits; they stay unknown.
  EXPECT_EQ(FieldSequence::from_integer(0xFF00).filter(), std::vector<std::uint8_t>{0xFF});
}

TEST(LinkFieldSlot, ComparisonAndUpdateStateChanges) {
  struct Case {
    FieldState before;
    FieldState on_match, on_mismatch;
  };
  // A match confirms the slot from every state. A mismatch changes only Assumed, which becomes
  // Stale; the other three stay as they were.
  const Case cases[] = {
      {FieldState::Untracked, FieldState::Confirmed, FieldState::Untracked},
      {FieldState::Assumed, FieldState::Confirmed, FieldState::Stale},
      {FieldState::Stale, FieldState::Confirmed, FieldState::Stale},
      {FieldState::Confirmed, FieldState::Confirmed, FieldState::Confirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.before));
    // Three slots, so that each operation starts from the same state. replace ends in Confirmed
    // whatever came before.
    FieldSlot matched{text("v"), c.before}, mismatched{text("v"), c.before}, updated{text("v"), c.before};
    matched.compared(true);
    mismatched.compared(false);
    updated.replace(text("w"));
    EXPECT_EQ(matched.state, c.on_match);
    EXPECT_EQ(mismatched.state, c.on_mismatch);
    EXPECT_EQ(updated, (FieldSlot{text("w"), FieldState::Confirmed}));
  }
}

TEST(LinkFields, RemoteDefaultsAndUpdates) {
  // The flag decides whether peer metadata starts as Assumed or Untracked. The metadata block
  // starts as Assumed either way, and the other values start empty.
  for (bool track : {false, true}) {
    LinkFields r = LinkFields::remote_initial(text("block"), track);
    EXPECT_EQ(r.slot(FieldKind::ZeltoMetadata), (FieldSlot{text("block"), FieldState::Assumed}));
    EXPECT_EQ(r.slot(FieldKind::PeerMetadata).state, track ? FieldState::Assumed : FieldState::Untracked);
    for (FieldKind k : {FieldKind::UserId, FieldKind::Permissions, FieldKind::IdentityServiceMetadata, FieldKind::PeerMetadata})
      EXPECT_TRUE(r.value(k).empty());
  }
  LinkFields r = LinkFields::remote_initial(text("block"), false);
  const LinkFields before = r;
  // An update for an unknown key is refused and must leave every slot as it was, hence the
  // comparison with the copy.
  EXPECT_FALSE(r.apply_update(7, text("x")));
  EXPECT_EQ(r, before);
  EXPECT_TRUE(r.apply_update(2, text("meta")));
  // An accepted update also lifts an Untracked slot to Confirmed.
  EXPECT_EQ(r.slot(FieldKind::PeerMetadata), (FieldSlot{text("meta"), FieldState::Confirmed}));
}

TEST(LinkPermissionsCodec, RoundTripsAndRefusesTruncatedValues) {
  // The lengths 2, 0 and 200 cover a short entry, an empty one and one whose length needs a
  // two-byte header.
  const std::vector<std::vector<std::uint8_t>> certs{unhex("3082"), {}, std::vector<std::uint8_t>(200, 0x5A)};
  std::vector<std::uint8_t> value;
  PermissionsCodec::serialize(certs, value);
  // 2 -> 0x05, 0 -> 0x01, 200 -> two bytes (0xC8 needs the 2-byte form: 0x02 0xC8 with marker bit)
  EXPECT_EQ(hex(std::span(value).first(5)), "0530820102");
  EXPECT_EQ(PermissionsCodec::deserialize(value), certs);

  // An empty list serializes to no bytes at all, which keeps it distinct from a list with one
  // empty entry, written as 01.
  std::vector<std::uint8_t> none;
  PermissionsCodec::serialize({}, none);
  EXPECT_TRUE(none.empty());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> value;
    std::optional<std::vector<std::vector<std::uint8_t>>> expected;
  };
  // In the third row 05 announces two bytes and takes aa 07; bb is then read as a header for 93
  // bytes with nothing left. In the fourth, 03 takes aa, and 02 starts a two-byte header that
  // lacks its second byte.
  const Case cases[] = {
      {"empty value", {}, std::vector<std::vector<std::uint8_t>>{}},
      {"one empty entry", unhex("01"), std::vector<std::vector<std::uint8_t>>{{}}},
      {"last entry claims more than remains", unhex("05 aa 07 bb"), std::nullopt},
      {"incomplete length header", unhex("03 aa 02"), std::nullopt},
      {"nine-byte header cut short", unhex("00 00 00"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PermissionsCodec::deserialize(c.value), c.expected);
  }
}

TEST(LinkCertificateHashes, ReadsSaltAndEightByteHashesOfForeignCertificates) {
  const std::string salt = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // The last number of each 2.33.46282 identifier is the integer form of a field sequence: 768 is
  // [0, 3] and 2 is [2].
  auto der = testing::openssl_certificate({"2.33.46281.2=DER:" + salt, "2.33.46282.768=DER:0102030405060708",
                                       "2.33.46282.1=DER:01020304050607", "2.33.46282.4=DER:010203040506070809",
                                       "2.33.46282.2=DER:f0f1f2f3f4f5f6f7"});
  auto cert = auth::link::ZsoqCertificate::parse(der);
  ASSERT_TRUE(cert) << cert.error();
  auto hashes = CertificateHashes::from_cert(*cert);
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hex(hashes->salt), salt);
  ASSERT_EQ(hashes->hashes.size(), 2u);  // the 7- and 9-byte values are skipped
  EXPECT_EQ(hashes->hashes[0].first, FieldSequence::of({FieldKind::UserId, FieldKind::IdentityServiceMetadata}));
  EXPECT_EQ(hashes->hashes[0].second.hex(), "0102030405060708");
  EXPECT_EQ(hashes->hashes[1].first, FieldSequence::of({FieldKind::PeerMetadata}));
  EXPECT_EQ(hashes->hashes[1].second.hex(), "f0f1f2f3f4f5f6f7");
  // find returns a pointer to the stored hash, or null when the certificate has none for that
  // sequence.
  EXPECT_EQ(*hashes->find(FieldSequence::of({FieldKind::PeerMetadata})), hashes->hashes[1].second);
  EXPECT_EQ(hashes->find(FieldSequence::of({FieldKind::Permissions})), nullptr);

  // Without a salt there is nothing to check against; with a salt and no hashes everything passes.
  auto unsalted = auth::link::ZsoqCertificate::parse(testing::openssl_certificate({"2.33.46282.768=DER:0102030405060708"}));
  ASSERT_TRUE(unsalted);
  EXPECT_FALSE(CertificateHashes::from_cert(*unsalted));
  auto bare = auth::link::ZsoqCertificate::parse(testing::openssl_certificate({"2.33.46281.2=DER:" + salt}));
  ASSERT_TRUE(bare);
  auto bare_hashes = CertificateHashes::from_cert(*bare);
  ASSERT_TRUE(bare_hashes);
  EXPECT_TRUE(bare_hashes->hashes.empty());
  EXPECT_TRUE(bare_hashes->verify(LinkFields::remote_initial({}, false)));
}

TEST(LinkCertificateHashes, VerifiesEveryCertifiedHashOverTheRemoteFields) {
  LinkFields remote = sample_fields();
  const std::vector<std::uint8_t> salt = unhex("5a5a");
  auto id = FieldSequence::of({FieldKind::UserId, FieldKind::IdentityServiceMetadata});
  auto perm = FieldSequence::of({FieldKind::Permissions});
  CertificateHashes good{{{id, FieldHash::hash(id, remote, salt)}, {perm, FieldHash::hash(perm, remote, salt)}}, salt};
  EXPECT_TRUE(good.verify(remote));
  CertificateHashes one_wrong = good;
  // Flips one bit in the last byte of the second hash, so verify must go past the first entry and
  // compare all eight bytes.
  one_wrong.hashes[1].second.bytes[7] ^= 1;
  EXPECT_FALSE(one_wrong.verify(remote));
  CertificateHashes unknown = good;
  // Integer 6 is the sequence [6], an unknown kind. It fails the whole check even though both
  // other hashes still match.
  unknown.hashes.emplace_back(FieldSequence::from_integer(6), FieldHash{});
  EXPECT_FALSE(unknown.verify(remote));
  // Only the value changes, not the state, and that is enough to break the hash that covers the
  // user id.
  remote.slot(FieldKind::UserId).value = text("user-8");
  EXPECT_FALSE(good.verify(remote));
}

}  // namespace
}  // namespace zelto::link2::handshake
