/*
 * Checks the revocation messages, the signed payload and entry verification against bytes from
 * independent tools, so that an error made the same way on both sides of the codec still shows.
 * Python's cbor2 reads what the encoder writes and writes what the decoders read, and most of the
 * signing cases go through a key pair held by the openssl tool. The message tests need no keys;
 * the signed-entry tests share a fixture with two authorities, of which a test trusts one, both or
 * neither. Running the tests therefore needs python with cbor2 and cryptography, and openssl, on
 * the machine.
 */
#include "auth/revocation/protocol.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "auth/revocation/revocation_test_support.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"

namespace zelto::auth::revocation {
namespace protocol_test {

using test_support::hex;
using test_support::unhex;

// A final newline yields no extra empty element, so the result has one string for each line Python
// printed, and the size checks below can compare it with the number of cases directly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The worked examples, byte for byte, and what cbor2 reads back from our bytes.
TEST(RevocationMessages, EncodesTheWorkedExamples) {
  struct Case {
    RevocationMessageV1 message;
    std::string hex;
    std::string python;  // cbor2's reading of the bytes, as Python prints it
  };
  // Fields at their defaults are still written: an empty Diff carries its empty list, its 0 and
  // its False. An UnknownMessage has no fields and goes out with the type text "Unknown". Spaces
  // inside the hex strings are only for reading and are erased before the comparison.
  const std::vector<Case> cases = {
      {VersionNotification{5}, "a36b6d73675f76657273696f6e6276316474797065616e616d05",
       "{'msg_version': 'v1', 'type': 'n', 'm': 5}"},
      {GetDiff{1000}, "a36b6d73675f76657273696f6e62763164747970656167617319 03e8",
       "{'msg_version': 'v1', 'type': 'g', 's': 1000}"},
      {Diff{}, "a56b6d73675f76657273696f6e6276316474797065616461618061 6d006168f4",
       "{'msg_version': 'v1', 'type': 'd', 'a': [], 'm': 0, 'h': False}"},
      {UnknownMessage{}, "a26b6d73675f76657273696f6e627631647479706567556e6b6e6f776e",
       "{'msg_version': 'v1', 'type': 'Unknown'}"},
  };
  std::string argument;
  for (const auto& c : cases) {
    auto bytes = Encoder{}.encode_to_vec(c.message);
    ASSERT_TRUE(bytes.has_value());
    std::string want = c.hex;
    std::erase(want, ' ');
    EXPECT_EQ(hex(*bytes), want) << kind_name(c.message);
    argument += hex(*bytes) + " ";
  }
  // All encodings go to one Python process as separate arguments, which saves an interpreter start
  // per case. Hex digits need no shell quoting.
  const auto printed = lines_of(test_support::run_python(
      "import sys, cbor2\nfor h in sys.argv[1:]:\n    print(cbor2.loads(bytes.fromhex(h)))\n", argument));
  // This has to stop the test on a mismatch, since the loop below indexes `printed` by case
  // number.
  ASSERT_EQ(printed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(printed[i], cases[i].python);
}

// Maps written by cbor2 (any order, unknown keys, missing fields) and what they decode to.
TEST(RevocationMessages, DecodesWhatAnotherWriterWrites) {
  // Each case comes back as one line of hex. The last line is a valid notification with "00" glued
  // on, which tests that a byte left after the message is refused. `deep` is a list nested some
  // two hundred levels under an unknown key: skipping an unknown value still has a depth limit.
  const std::string script = R"(
import cbor2
deep = []
for _ in range(200):
    deep = [deep]
entry = {'payload': b'\x01', 'signature': b'\x02' * 64, 'verifying_key': b'\x03\x04', 'extra': 1}
cases = [
    {'type': 'n', 'm': 5, 'msg_version': 'v1'},
    {'msg_version': 'v1', 'type': 'zz', 'm': 1},
    {'msg_version': 'v1', 'type': 'Unknown'},
    {'msg_version': 'v1', 'type': 'd'},
    {'h': True, 'm': 9, 'a': [entry, entry], 'type': 'd', 'msg_version': 'v1', 'z': {'q': [1]}},
    {'msg_version': 'v1', 'type': 'g'},
    {'msg_version': 'v2', 'type': 'n', 'm': 1},
    {'type': 'n', 'm': 1},
    {'msg_version': 'v1', 'm': 1},
    {'msg_version': 'v1', 'type': 'd', 'a': [{'payload': b'', 'signature': b''}]},
    {'msg_version': 'v1', 'type': 'd', 'a': [{'payload': 'text', 'signature': b'', 'verifying_key': b''}]},
    {'msg_version': 'v1', 'type': 'd', 'a': {}},
    {'msg_version': 'v1', 'type': 'n', 'm': -1},
    {'msg_version': 'v1', 'type': 'n', 'x': deep},
    [1, 2],
]
for c in cases:
    print(cbor2.dumps(c).hex())
print(cbor2.dumps({'msg_version': 'v1', 'type': 'n', 'm': 5}).hex() + '00')
)";
  const auto hexes = lines_of(test_support::run_python(script));
  // Expected: the variant index, or -1 for an error.
  const std::vector<int> expected = {0, 3, 3, 2, 2, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  // Fifteen cases in the list and the one printed after it make sixteen lines, matching
  // `expected`; a new case needs its entry at the same position.
  ASSERT_EQ(hexes.size(), expected.size());
  for (std::size_t i = 0; i < hexes.size(); ++i) {
    const auto bytes = unhex(hexes[i]);
    auto decoded = Decoder{}.decode_bytes(bytes);
    // Every refusal must also carry the fixed prefix, whatever the reader's own message says.
    if (expected[i] < 0) {
      EXPECT_FALSE(decoded.has_value()) << "case " << i;
      if (!decoded) { EXPECT_TRUE(decoded.error().display().starts_with("Deserialization failed: ")); }
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << "case " << i << ": " << decoded.error().display();
    EXPECT_EQ(static_cast<int>(decoded->index()), expected[i]) << "case " << i;
  }
  // Here "m" comes before "msg_version" in the map, so the decoder can't rely on the envelope's
  // fields arriving first.
  EXPECT_EQ(std::get<VersionNotification>(*Decoder{}.decode_bytes(unhex(hexes[0]))).max_gp_commit_id, 5u);
  // A "d" message with none of its fields is accepted and equals a default Diff: no entries, 0 and
  // false. Within an entry it is different: case 9 leaves out "verifying_key" and is refused.
  const Diff empty = std::get<Diff>(*Decoder{}.decode_bytes(unhex(hexes[3])));
  EXPECT_EQ(empty, Diff{});
  const Diff full = std::get<Diff>(*Decoder{}.decode_bytes(unhex(hexes[4])));
  EXPECT_EQ(full.max_gp_commit_id, 9u);
  EXPECT_TRUE(full.has_more);
  ASSERT_EQ(full.entries.size(), 2u);
  EXPECT_EQ(full.entries[0].signature, std::vector<std::uint8_t>(64, 2));
  // Two bytes can't be a P-256 key, yet they decode. The message layer carries the key as it came,
  // and judging it is left to `verify`.
  EXPECT_EQ(hex(full.entries[0].verifying_key.bytes()), "0304");
  EXPECT_EQ(std::get<GetDiff>(*Decoder{}.decode_bytes(unhex(hexes[5]))).since_gp_commit_id, 0u);
}

// Taking the first or last of two values for a known key would let two readers see different
// messages in the same bytes, so the whole message is refused.
TEST(RevocationMessages, RefusesAKnownKeyWrittenTwice) {
  // {"msg_version": "v1", "type": "n", "m": 1, "m": 2}
  const auto bytes = unhex("a46b6d73675f76657273696f6e6276316474797065616e616d01616d02");
  EXPECT_FALSE(Decoder{}.decode_bytes(bytes).has_value());
  // An unknown key twice is skipped like any other.
  const auto unknown = unhex("a56b6d73675f76657273696f6e6276316474797065616e617801617802616d03");
  auto decoded = Decoder{}.decode_bytes(unknown);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  // The value 3 follows both copies of "x", so this also shows that skipping them leaves the
  // reader at the right place.
  EXPECT_EQ(std::get<VersionNotification>(*decoded).max_gp_commit_id, 3u);
}

// The payload and key here are arbitrary bytes. They must survive unchanged, because the signature
// covers the exact payload bytes and re-encoding them could break it.
TEST(RevocationMessages, DiffRoundTrips) {
  Diff diff{{SignedRevocationEntry{{1, 2, 3}, std::vector<std::uint8_t>(64, 7), base::PeerPubkey(unhex("0a0b"))}},
            42,
            true};
  auto bytes = Encoder{}.encode_to_vec(diff);
  ASSERT_TRUE(bytes.has_value());
  auto back = Decoder{}.decode_bytes(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<Diff>(*back), diff);
}

// ------------------------------------------------------------------ signed entries

class SignedEntries : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so both keys are generated afresh and
  // no test depends on a fixed key.
  testing::Authority authority;
  testing::Authority stranger;
};

TEST_F(SignedEntries, AnEntrySignedWithTheOpensslToolVerifies) {
  auto signed_entry = authority.sign(testing::payload("rev-1", "userID = 'alice'", "compromised",
                                                      "2026-01-02T03:04:05.123+02:00", 7));
  // The signer's key is second on purpose: a check that looked only at the first trusted key would
  // fail here.
  const std::vector<keys::RemotePeerKey> trusted{stranger.key(), authority.key()};
  auto entry = signed_entry.verify(trusted);
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_EQ(entry->revocation_id, "rev-1");
  EXPECT_EQ(entry->filter, "userID = 'alice'");
  EXPECT_EQ(entry->reason, "compromised");
  EXPECT_EQ(entry->gp_commit_id, 7u);
  // The payload gave 03:04:05.123 at +02:00. Taking off the two hours gives 01:04:05.123 in UTC,
  // which is the form `created_at` is kept in.
  EXPECT_EQ(format_date_time(entry->created_at), "2026-01-02T01:04:05.123+00:00");
}

TEST_F(SignedEntries, RefusalsComeInTheirOrder) {
  using K = RevocationSignatureError::Kind;
  const std::vector<keys::RemotePeerKey> trusted{authority.key()};
  // Without a commit id the payload has no "c" key at all, which the last check of this test
  // relies on.
  const auto good_payload = testing::payload("rev-2", "true", "r", "2026-01-02T03:04:05Z", std::nullopt);
  auto good = authority.sign(good_payload);

  struct Case {
    std::string name;
    SignedRevocationEntry entry;
    std::vector<keys::RemotePeerKey> trusted;
    K kind;
  };
  // Works on a copy, so `good` stays intact for the other cases and for the positive check at the
  // end.
  auto with_signature = [&](std::vector<std::uint8_t> sig) {
    SignedRevocationEntry e = good;
    e.signature = std::move(sig);
    return e;
  };
  auto short_sig = good.signature;
  short_sig.pop_back();
  auto long_sig = good.signature;
  long_sig.push_back(0);
  auto flipped = good;
  // One flipped bit in the payload keeps signer and signature as they were, so the only thing that
  // can fail is the signature over the changed bytes.
  flipped.payload.back() ^= 1;
  auto bad_key = good;
  bad_key.verifying_key = base::PeerPubkey(unhex("0102"));
  // A stranger's signature over a payload that is not even CBOR: untrusted comes first.
  auto strangers = stranger.sign(std::vector<std::uint8_t>{0xff, 0xff});
  // The signer is trusted and the signature holds, so this case gets past both earlier checks and
  // fails only on decoding.
  auto undecodable = authority.sign(testing::payload_with_bad_time());
  const std::vector<Case> cases = {
      {"63-byte signature", with_signature(short_sig), trusted, K::InvalidSignature},
      {"65-byte signature", with_signature(long_sig), trusted, K::InvalidSignature},
      {"changed payload", flipped, trusted, K::InvalidSignature},
      {"malformed key", bad_key, trusted, K::InvalidVerifyingKey},
      {"untrusted signer", strangers, trusted, K::UntrustedKey},
      {"no trusted keys", good, {}, K::UntrustedKey},
      {"time that is not RFC 3339", undecodable, trusted, K::PayloadDecode},
  };
  for (const auto& c : cases) {
    auto r = c.entry.verify(c.trusted);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
  }
  // The control for the table: the entry that the altered cases were copied from does verify, so
  // their refusals come from the alterations.
  auto decoded = good.verify(trusted);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->gp_commit_id, 0u);  // no "c"
}

// The signature covers the payload and not the key, so the key can be swapped for its uncompressed
// form after signing and the entry must still verify.
TEST_F(SignedEntries, AnUncompressedKeyMatchesItsCompressedTrustedForm) {
  auto signed_entry = authority.sign(testing::payload("rev-3", "true", "r", "2026-01-02T03:04:05Z", 1));
  signed_entry.verifying_key = base::PeerPubkey(
      tlv::encode_to_vec(tlv::TLV(tlv::SemanticTag::PublicKey, {tlv::TypeTag::P256}, authority.uncompressed_point())));
  const std::vector<keys::RemotePeerKey> trusted{authority.key()};
  EXPECT_TRUE(signed_entry.verify(trusted).has_value());
}

// The first two cases are accepted: one without "c", one with shuffled keys and an unknown "zz".
// The other four each break one rule: no "t", a "t" that is no date-time, an integer for "i", and
// a negative "c".
TEST(RevocationEntries, PayloadReadingFollowsTheRecord) {
  const std::string script = R"(
import cbor2
cases = [
    {'i': 'a', 'f': 'true', 'r': 'x', 't': '2026-01-02T03:04:05Z'},
    {'c': 3, 'zz': [1], 't': '2026-01-02T03:04:05.5-01:30', 'r': 'x', 'f': 'true', 'i': 'a'},
    {'i': 'a', 'f': 'true', 'r': 'x'},
    {'i': 'a', 'f': 'true', 'r': 'x', 't': 'yesterday'},
    {'i': 1, 'f': 'true', 'r': 'x', 't': '2026-01-02T03:04:05Z'},
    {'i': 'a', 'f': 'true', 'r': 'x', 't': '2026-01-02T03:04:05Z', 'c': -4},
]
for c in cases:
    print(cbor2.dumps(c).hex())
)";
  const auto hexes = lines_of(test_support::run_python(script));
  ASSERT_EQ(hexes.size(), 6u);
  auto first = decode_entry_payload(unhex(hexes[0]));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->gp_commit_id, 0u);
  auto second = decode_entry_payload(unhex(hexes[1]));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->gp_commit_id, 3u);
  // With an offset of -01:30, 03:04:05.5 becomes 04:34:05.5 in UTC, and the fraction is padded to
  // three digits.
  EXPECT_EQ(format_date_time(second->created_at), "2026-01-02T04:34:05.500+00:00");
  for (std::size_t i = 2; i < hexes.size(); ++i) EXPECT_FALSE(decode_entry_payload(unhex(hexes[i])).has_value()) << i;
  // One byte more than the map.
  EXPECT_FALSE(decode_entry_payload(unhex(hexes[0] + "00")).has_value());
}

}  // namespace protocol_test
}  // namespace zelto::auth::revocation
