/*
 * Checks frames from both ends: exact bytes, refused input, round trips at versions 4 and 5, and
 * exchange with Python's cbor2. Most tests go through two local helpers, encode, which runs the
 * Encoder, and decode, which reads the way the replication channel does. A failed read is
 * therefore seen as a FrameStep and a text, not as an Error of this namespace. Tests that need the
 * Error itself, or a chunk still pointing into its frame, call the Encoder or
 * replication::read_frame directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor/writer.h"
#include "peer/service/message/compat.h"
#include "peer/service/message/encoder.h"
#include "peer/service/replication/frame.h"
#include "peer/service/session/session_test_support.h"
#include "peer/transfer/message/message_test_support.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"

namespace zelto::peer::service::message {
namespace {

using sync_docs::message::AckPayload;
using sync_docs::message::DisablePayload;
using sync_docs::message::LimitedText;
using sync_docs::message::NackPayload;
using sync_docs::message::ProgressPayload;
using sync_docs::message::ResetPayload;
using sync_docs::message::SendSessionBasis;
using sync_docs::message::UpdateCanceledPayload;
using sync_docs::message::UpdateFileIndex;
using sync_docs::message::UpdatePayload;
using test_support::hex;
using test_support::unhex;

constexpr auto V4 = DocSyncMessageVersion::V4;
constexpr auto V5 = DocSyncMessageVersion::V5;

using transfer::message::testing::attachment_id;
using transfer::message::testing::cbor_frame;
using transfer::message::testing::frame;
using transfer::message::testing::id_bytes;
using transfer::message::testing::json_frame;

// For messages expected to encode: a failure is recorded and an empty frame returned, so the
// calling test goes on. Tests of a refused message call the Encoder directly.
std::vector<std::uint8_t> encode(UnifiedMessage m, DocSyncMessageVersion v) {
  auto f = Encoder(v).encode(std::move(m));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().debug());
  return f ? *f : std::vector<std::uint8_t>{};
}

using replication::FrameError;
using replication::FrameStep;

// A frame read as the replication channel reads it, the message then owning its bytes.
std::expected<UnifiedMessage, FrameError> decode(std::span<const std::uint8_t> f) {
  return session::testing::read_frame_owned(f);
}

// Dereferences try_new without a check, so the arguments must describe a valid chunk: offset plus
// data size may not pass the total. Offset 2 with four bytes of a total of 6 just fits.
UnifiedMessage update(std::uint64_t index, std::uint64_t offset, std::uint64_t total, std::vector<std::uint8_t> data) {
  return DocMessage(*UpdatePayload::try_new(UpdateFileIndex(index), offset, total,
                                            sync_docs::message::ChunkBytes(std::move(data))));
}
// An absent index and index 0 are different messages; the first is written as null.
UnifiedMessage ack(std::optional<std::uint64_t> index, std::uint64_t offset) {
  std::optional<UpdateFileIndex> i;
  if (index) i = UpdateFileIndex(*index);
  return DocMessage(ProgressPayload{AckPayload{i, offset, std::nullopt}, {}});
}

TEST(MessageGolden, FramesOfResetAndOther) {
  const UnifiedMessage reset = DocMessage(ResetPayload{UpdateFileIndex(9), LimitedText("why")});
  // Read byte by byte: 25 is the type tag, 11 is the length 8 as (8 << 1) | 1, a1 61 34 opens a
  // one-entry map with key "4", and a1 61 6d 61 72 is {"m": "r"}. Index 9 and the reason "why"
  // have no place in a version-4 reset and are gone.
  EXPECT_EQ(hex(encode(reset, V4)), "2511a161" "34a1616d6172");
  // Length byte 05 stands for two value bytes, 61 6e, the text "n". No version key is written, so
  // the frame is the same for both versions.
  EXPECT_EQ(hex(encode(UnifiedMessage::other(), V4)), "2505616e");
  EXPECT_EQ(hex(encode(UnifiedMessage::other(), V5)), "2505616e");

  auto back = decode(unhex("25 11 A1 61 34 A1 61 6D 61 72"));
  ASSERT_TRUE(back.has_value()) << back.error().text;
  ASSERT_TRUE(back->doc());
  const auto* r = back->doc()->get_if<ResetPayload>();
  ASSERT_TRUE(r);
  // The frame carries no reason, so the reader fills in this fixed one; the index stays absent.
  EXPECT_EQ(r->reason.str(), "Unspecified (old protocol version in use)");
  EXPECT_FALSE(r->initial_index.has_value());
}

TEST(MessageVersion, ForProtocol) {
  using sync_docs::protocol::ProtocolVersion;
  // The checks sit on both sides of the switch-over, 17 and 18, and at a low and a high protocol
  // version.
  EXPECT_EQ(message_version_for(ProtocolVersion::V13), V4);
  EXPECT_EQ(message_version_for(ProtocolVersion::V17), V4);
  EXPECT_EQ(message_version_for(ProtocolVersion::V18), V5);
  EXPECT_EQ(message_version_for(ProtocolVersion::V27), V5);
}

// Frames that do not read as a message, built with the CBOR writer (the maps a peer may send), and
// the step of reading that refuses them; a refused conversion also says why in the text.
struct BadFrame {
  std::string name;
  std::vector<std::uint8_t> bytes;
  FrameStep step;
  // When set, the error text must match exactly; when unset, it only has to be non-empty.
  std::optional<std::string_view> text = std::nullopt;
};

// The expected step tells how far a frame got. Tlv means the outer envelope did not parse,
// Envelope that the value inside did not read as a known version, Conversion that it read well but
// could not become a native message. So a version-4 body with a missing field stops at Envelope,
// while one with all its fields but contradictory numbers stops at Conversion.
TEST(MessageDecode, RefusedFramesAndTheirErrors) {
  using S = FrameStep;
  constexpr std::string_view kDecoding = "Failed to decode a replication message";
  constexpr std::string_view kV3 = "Replication message received from an incompatible message version (V3)";
  constexpr std::string_view kV2 = "Replication message received from an incompatible message version (V2)";
  // 200 nested arrays against a limit of 128 levels. The brackets are balanced, so this is
  // complete JSON and not a second syntax error case.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // 0x81 opens a CBOR array of one element; 200 of them around the integer 0 make a complete item
  // that is merely too deep.
  std::vector<std::uint8_t> deep_cbor(200, 0x81);
  deep_cbor.push_back(0x00);
  const std::vector<BadFrame> cases = {
      {"empty", {}, S::Tlv},
      {"short header", unhex("25"), S::Tlv},
      {"value shorter than announced", unhex("25 11 a1"), S::Tlv},
      {"type tag unknown to the envelope", unhex("fd 03 00"), S::Tlv},
      {"UTF-8 type tag is no value encoding", frame(unhex("616e"), tlv::TypeTag::UTF8), S::Envelope},
      {"archive", frame(unhex("616e"), tlv::TypeTag::ARKV), S::Envelope},
      {"CBOR syntax error", frame(unhex("a1 61")), S::Envelope},
      {"bytes after the item", frame(unhex("616e 00")), S::Envelope},
      {"empty value", frame({}), S::Envelope},
      {"nesting past the limit", frame(deep_cbor), S::Envelope},
      {"JSON nesting past the limit", json_frame(deep), S::Envelope},
      {"JSON syntax error", json_frame(R"({"4": )"), S::Envelope},
      {"key 3", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("3"); w.u64(1); }), S::Conversion, kV3},
      {"key 2 with a map", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("2"); w.map(1); w.text("x"); w.null(); }),
       S::Conversion, kV2},
      {"integer key 3", cbor_frame([](cbor::Writer& w) { w.map(1); w.u64(3); w.null(); }), S::Conversion, kV3},
      {"bare text 3", frame(unhex("6133")), S::Envelope},
      {"bare text 2", frame(unhex("6132")), S::Envelope},
      {"version 6", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("6"); w.map(1); w.text("m"); w.text("p"); }),
       S::Envelope},
      {"integer key 5", cbor_frame([](cbor::Writer& w) { w.map(1); w.u64(5); w.null(); }), S::Envelope},
      {"two versions at once", cbor_frame([](cbor::Writer& w) {
         // Each entry would be accepted on its own; the envelope may hold just one.
         w.map(2); w.text("4"); w.map(1); w.text("m"); w.text("r"); w.text("n"); w.null();
       }), S::Envelope},
      {"V4 update without its fields", cbor_frame([](cbor::Writer& w) {
         // The tag "u" alone, without the index, offset, size and data that an update needs.
         w.map(1); w.text("4"); w.map(1); w.text("m"); w.text("u");
       }), S::Envelope},
      {"V4 map without a tag", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("4"); w.map(1); w.text("i"); w.u64(1); }),
       S::Envelope},
      {"V4 progress with a repeated field", cbor_frame([](cbor::Writer& w) {
         // The four entries are the tag, "i", and "o" twice, first 0 and then 1. Keeping either
         // one would hide that the sender contradicts itself, so the repeat is refused.
         w.map(1); w.text("4"); w.map(4); w.text("m"); w.text("p"); w.text("i"); w.u64(1); w.text("o"); w.u64(0);
         w.text("o"); w.u64(1);
       }), S::Envelope},
      {"V4 repeated tag", cbor_frame([](cbor::Writer& w) {
         // Both tags say "r", and the repeat is refused even though the values agree.
         w.map(1); w.text("4"); w.map(2); w.text("m"); w.text("r"); w.text("m"); w.text("r");
       }), S::Envelope},
      {"other kind with a value", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("n"); w.u64(1); }), S::Envelope},
      {"attachment error kind unknown", cbor_frame([](cbor::Writer& w) {
         // The id is valid and every field is there; only the name "Gone" is not one of the error
         // kinds.
         w.map(1); w.text("4"); w.map(3); w.text("m"); w.text("e"); w.text("id"); w.bytes(id_bytes());
         w.text("e"); w.text("Gone");
       }), S::Envelope},
      {"attachment id not a hash", cbor_frame([](cbor::Writer& w) {
         // A well-formed byte string, so the envelope reads; that 25 03 01 is no attachment id
         // comes out only in the conversion.
         w.map(1); w.text("4"); w.map(3); w.text("m"); w.text("g"); w.text("id"); w.bytes(unhex("250301"));
         w.text("r"); w.array(0);
       }), S::Conversion, kDecoding},
      {"one bad id of several", cbor_frame([](cbor::Writer& w) {
         // The first id is good and the second is a single zero byte. One bad id refuses the whole
         // list; it is not dropped from it.
         w.map(1); w.text("4"); w.map(2); w.text("m"); w.text("f"); w.text("i"); w.array(2); w.bytes(id_bytes());
         w.bytes(unhex("00"));
       }), S::Conversion, kDecoding},
      {"V4 update past its size", cbor_frame([](cbor::Writer& w) {
         // Offset 3 plus two bytes of data ends at 5, past the size 4.
         w.map(1); w.text("4"); w.map(5); w.text("m"); w.text("u"); w.text("i"); w.u64(1); w.text("o"); w.u64(3);
         w.text("s"); w.u64(4); w.text("d"); w.bytes(unhex("0102"));
       }), S::Conversion, kDecoding},
      {"V4 nack with an offset", cbor_frame([](cbor::Writer& w) {
         // The "n" in "t" turns this progress message into a nack, and offset 3 then makes the
         // conversion fail.
         w.map(1); w.text("4"); w.map(4); w.text("m"); w.text("p"); w.text("i"); w.u64(1); w.text("o"); w.u64(3);
         w.text("t"); w.array(1); w.text("n");
       }), S::Conversion, kDecoding},
      {"V5 update past its size", cbor_frame([](cbor::Writer& w) {
         // No data at all, but offset 5 already lies past the size 4, so an empty chunk is not
         // exempt from the check.
         w.map(1); w.text("5"); w.map(5); w.text("m"); w.text("u"); w.text("i"); w.u64(1); w.text("o"); w.u64(5);
         w.text("s"); w.u64(4); w.text("d"); w.bytes(std::span<const std::uint8_t>());
       }), S::Conversion, kDecoding},
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    // Has to be an ASSERT, since the lines below read r.error(), which is undefined when the frame
    // did decode.
    ASSERT_FALSE(r.has_value()) << c.name << ": " << r->debug();
    EXPECT_EQ(r.error().step, c.step) << c.name << ": " << r.error().text;
    EXPECT_FALSE(r.error().text.empty()) << c.name;
    if (c.text) { EXPECT_EQ(r.error().text, *c.text) << c.name; }
  }
}

TEST(MessageDecode, ErrorTexts) {
  // The body is a text where a message would be a map; it is skipped, so the version is still what
  // gets reported.
  auto v3 = decode(cbor_frame([](cbor::Writer& w) { w.map(1); w.text("3"); w.text("anything"); }));
  ASSERT_FALSE(v3.has_value());
  EXPECT_EQ(v3.error().text, "Replication message received from an incompatible message version (V3)");
  // Integer key 4 is the variant index of CompatV2, not the text key "4" of a version-4 message.
  auto v2 = decode(cbor_frame([](cbor::Writer& w) { w.map(1); w.u64(4); w.array(0); }));
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().text, "Replication message received from an incompatible message version (V2)");
  // The cause of a refused conversion stays out of the text the channel logs.
  auto bad_id = decode(cbor_frame([](cbor::Writer& w) {
    // "Busy" is a valid kind, which leaves the malformed id as the one cause of the refusal.
    w.map(1); w.text("4"); w.map(3); w.text("m"); w.text("e"); w.text("id"); w.bytes(unhex("250301"));
    w.text("e"); w.text("Busy");
  }));
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().step, FrameStep::Conversion);
  EXPECT_EQ(bad_id.error().text, "Failed to decode a replication message");
}

TEST(MessageDecode, UnknownKindsAreOther) {
  // The last entry is {"4": {"m": "z"}} with an outer map of indefinite length: bf opens it and ff
  // closes it. Readers must take that form although our writer uses definite lengths.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"bare n", frame(unhex("616e"))},
      {"n with null", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("n"); w.null(); })},
      {"index 0 with null", cbor_frame([](cbor::Writer& w) { w.map(1); w.u64(0); w.null(); })},
      {"V4 Other", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("4"); w.map(1); w.text("m"); w.text("Other"); })},
      {"V4 unknown tag with fields", cbor_frame([](cbor::Writer& w) {
         // The tag comes second, after an unknown key, and "i" holds a text where known kinds have
         // a number. Fields of an unknown kind are not checked, so this is Other and not an error.
         w.map(1); w.text("4"); w.map(3); w.text("x"); w.array(0); w.text("m"); w.text("z"); w.text("i"); w.text("?");
       })},
      {"V5 unknown tag", cbor_frame([](cbor::Writer& w) { w.map(1); w.text("5"); w.map(2); w.text("m"); w.text("q"); w.text("i"); w.null(); })},
      {"JSON V4 unknown tag", json_frame(R"({"4": {"m": "X", "d": [1, 2]}})")},
      {"indefinite envelope", frame(unhex("bf 61 34 a1 61 6d 61 7a ff"))},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = decode(bytes);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().text;
    EXPECT_TRUE(r->is_other()) << name << ": " << r->debug();
  }
  // An Other always goes out as the bare "n", whatever kind it was read from.
  EXPECT_EQ(hex(encode(*decode(cases[4].second), V4)), "2505616e");
}

TEST(MessageEncode, WhatVersionFourCannotCarry) {
  const UnifiedMessage canceled = DocMessage(UpdateCanceledPayload{UpdateFileIndex(3)});
  auto r = Encoder(V4).encode(canceled);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Attempted to send data that is not supported at message version V4: UpdateCanceled");
  EXPECT_EQ(r.error().kind(), Error::Kind::EncodingError);

  // An ack like this encodes at version 4 by itself; the single directive added below is what
  // makes it fail.
  ProgressPayload with_directive{AckPayload{UpdateFileIndex(1), 0, std::nullopt}, {}};
  with_directive.directives.push_back(SendSessionBasis{});
  auto d = Encoder(V4).encode(DocMessage(with_directive));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(),
            "Attempted to send data that is not supported at message version V4: ProgressDirective");

  // Both go out at version 5, under "5", and come back whole.
  for (const UnifiedMessage& m : {canceled, UnifiedMessage(DocMessage(with_directive))}) {
    auto f = encode(m, V5);
    // subspan(2, 3) below is undefined on a shorter frame, for instance the empty one the helper
    // returns after a failed encode.
    ASSERT_GE(f.size(), 5u);
    // Skips the two header bytes, tag and length, and looks at a1 61 35, a one-entry map with key
    // "5". The fixed position holds only while the value is short enough for a one-byte length.
    EXPECT_EQ(hex(std::span(f).subspan(2, 3)), "a16135") << m.debug();
    auto back = decode(f);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, m);
  }
}

TEST(MessageEncode, LegacyEnvelopesCannotBeWritten) {
  cbor::Writer w;
  auto r = CompatMessage(CompatV3{}).write_cbor(w);
  ASSERT_FALSE(r.has_value());
  // The detail names the refused variant, while the display text built from the same error just
  // below stays general.
  EXPECT_EQ(r.error().detail(), "the enum variant CompatMessage::V3 cannot be serialized");
  EXPECT_EQ(Error::encoding(r.error()).message(), "Failed to encode a replication message");
  auto r2 = CompatMessage(CompatV2{}).write_cbor(w);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().detail(), "the enum variant CompatMessage::V2 cannot be serialized");
}

// Every native message survives both versions it can travel at.
TEST(MessageRoundTrip, EveryKindAtEveryVersion) {
  // Only messages that lose nothing at version 4 can be listed here: a reset drops its index and
  // reason, a nack its reason, and UpdateCanceled is refused. The values sit at the edges: no
  // index beside index 0, the largest 64-bit numbers, a chunk that ends exactly at its total (2 +
  // 4 = 6), an empty update of size 0, and empty lists.
  const std::vector<UnifiedMessage> both = {
      ack(std::nullopt, 0),
      ack(0, 5),
      ack(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
      update(7, 2, 6, {1, 2, 3, 4}),
      update(0, 0, 0, {}),
      DocMessage(DisablePayload{LimitedText("switched off")}),
      BlobMessage(AttachmentGetPayload{attachment_id(), {{0, 10}, {20, std::numeric_limits<std::uint64_t>::max()}}}),
      BlobMessage(AttachmentGetPayload{attachment_id(), {}}),
      BlobMessage(AttachmentChunkPayload{attachment_id(1), 4096, {9, 8, 7}}),
      BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrKind::Incomplete}),
      BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrKind::NotFound}),
      BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrKind::NotAllowed}),
      BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrKind::Busy}),
      BlobMessage(AttachmentAvailabilityDataPayload({0xde, 0xad})),
      BlobMessage(AttachmentAvailabilityIdsPayload{{attachment_id(1), attachment_id(2)}}),
      BlobMessage(AttachmentAvailabilityIdsPayload{}),
  };
  for (auto v : {V4, V5}) {
    for (const auto& m : both) {
      auto f = encode(m, v);
      auto back = decode(f);
      ASSERT_TRUE(back.has_value()) << m.debug() << ": " << back.error().text;
      EXPECT_EQ(*back, m) << sync_docs::protocol::to_string(v);
      // Attachment messages are always written as version 4.
      if (m.blob()) {
        // Holds for the V5 encoder as well: bytes 2 to 4 are a1 61 34, the key "4".
        EXPECT_EQ(hex(std::span(f).subspan(2, 3)), "a16134") << m.debug();
      }
    }
  }
}

TEST(MessageDecode, IntegerKeysReadLikeTextKeys) {
  for (auto v : {V4, V5}) {
    // The positions of V5Message and V4UnifiedMessage in CompatMessage::Variant; reordering that
    // variant changes these keys.
    const std::uint64_t key = v == V5 ? 1 : 2;
    auto f = encode(update(3, 0, 2, {5, 6}), v);
    // Re-key the envelope: a1 61 35|34 ... becomes a1 01|02 ...
    std::vector<std::uint8_t> value(f.begin() + 2, f.end());
    // Removes the two bytes of the text key, 61 and its digit, and leaves the map head a1 in
    // front.
    value.erase(value.begin() + 1, value.begin() + 3);
    // One byte is enough because CBOR writes integers up to 23 as the byte itself.
    value.insert(value.begin() + 1, static_cast<std::uint8_t>(key));
    // The value is now one byte shorter, so it gets a new header; the old length would announce
    // too much.
    auto back = decode(frame(value));
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, update(3, 0, 2, {5, 6}));
  }
}

TEST(MessageDecode, VersionFourProgressFieldsAndOrder) {
  // "t" and "r" omitted, keys in any order, unknown keys skipped.
  auto plain = decode(cbor_frame([](cbor::Writer& w) {
    w.map(1); w.text("4"); w.map(4); w.text("o"); w.u64(9); w.text("zz"); w.u64(1); w.text("m"); w.text("p");
    w.text("i"); w.u64(4);
  }));
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  // With "t" absent the decision is an ack, and the skipped "zz" leaves no trace in the message.
  EXPECT_EQ(*plain, ack(4, 9));
  // Null index; the written form leaves "t" and "r" out.
  EXPECT_EQ(hex(encode(ack(std::nullopt, 0), V4)), hex(cbor_frame([](cbor::Writer& w) {
              w.map(1); w.text("4"); w.map(3); w.text("m"); w.text("p"); w.text("i"); w.null(); w.text("o"); w.u64(0);
            })));
  // A nack travels as the tag "n" and reads back with the old-protocol reason.
  auto nack = decode(encode(DocMessage(ProgressPayload{NackPayload{UpdateFileIndex(2), {}, LimitedText("x")}, {}}), V4));
  ASSERT_TRUE(nack.has_value());
  const auto* p = nack->doc()->get_if<ProgressPayload>();
  ASSERT_TRUE(p);
  const auto* n = std::get_if<NackPayload>(&p->decision);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->index, UpdateFileIndex(2));
  EXPECT_EQ(n->reason.str(), "Unspecified (old protocol version in use)");
}

TEST(MessageDecode, JsonFramesReadTheSameStructure) {
  // JSON has no byte strings, so the id and the chunk are arrays of numbers: 69 and 65 are 0x45
  // and 0x41, the first two bytes of the id, and the 7s are the rest. The chunk field "c" comes
  // before the tag "m", whose value here is also "c".
  auto m = decode(json_frame(R"({"4": {"c": [1, 2], "o": 5, "m": "c", "id": [69, 65)" +
                             std::string(R"(, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7]}})")));
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ(*m, UnifiedMessage(BlobMessage(AttachmentChunkPayload{attachment_id(), 5, {1, 2}})));
  auto u = decode(json_frame(R"({"5": {"m": "u", "i": 1, "o": 0, "s": 3, "d": [1, 2, 3]}})"));
  ASSERT_TRUE(u.has_value()) << u.error().text;
  EXPECT_EQ(*u, update(1, 0, 3, {1, 2, 3}));
}

// A chunk read in place points into the frame it came in: nothing else holds its bytes, which is
// why the replication channel keeps the frame until the session has taken the message.
TEST(MessageDecode, ReadChunksBorrowFromTheFrame) {
  auto f = encode(update(1, 0, 4, {1, 2, 3, 4}), V5);
  std::vector<std::uint8_t> scratch;
  // Called directly because the decode helper would hand back a message that owns its bytes, and
  // there would be no borrowing to see.
  auto m = replication::read_frame(f, scratch);
  ASSERT_TRUE(m.has_value()) << m.error().text;
  const auto* u = m->doc()->get_if<UpdatePayload>();
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->data().is_borrowed());
  const auto view = u->data().view();
  // Together with the next check this places the whole view inside `f`, so the chunk is neither a
  // copy nor in `scratch`.
  EXPECT_GE(view.data(), f.data());
  EXPECT_LE(view.data() + view.size(), f.data() + f.size());
  EXPECT_EQ(hex(view), "01020304");
}

// A writer whose every write fails, to reach the IoError path of encode_to_writer after a good
// encode.
struct IoFailure {
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t>) {
    return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  }
};
// Collects what is written, so the bytes can be compared with a frame from encode.
struct Sink {
  std::vector<std::uint8_t> out;
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
};

TEST(MessageEncode, ToAWriter) {
  Sink sink;
  ASSERT_TRUE(Encoder(V5).encode_to_writer(UnifiedMessage::other(), sink).has_value());
  EXPECT_EQ(hex(sink.out), "2505616e");
  IoFailure broken;
  auto r = Encoder(V5).encode_to_writer(UnifiedMessage::other(), broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::IoError);
  // Compared with the error code's own text and not a literal, because that wording depends on the
  // platform.
  EXPECT_EQ(r.error().message(), std::make_error_code(std::errc::broken_pipe).message());
}

TEST(MessageBlob, DebugFormsAndSharedFilterData) {
  EXPECT_EQ(BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrKind::Busy}).debug(),
            "AttachmentErr(AttachmentErrPayload { id: " + attachment_id().debug() + ", err: Busy })");
  EXPECT_EQ(BlobMessage(AttachmentGetPayload{attachment_id(), {{1, 2}, {3, 4}}}).debug(),
            "AttachmentGet(AttachmentGetPayload { id: " + attachment_id().debug() + ", ranges: [(1, 2), (3, 4)] })");
  AttachmentAvailabilityDataPayload shared({1, 2, 3});
  // The copy shares the bytes with the original, which is_shared reports on the next line while
  // both are alive.
  AttachmentAvailabilityDataPayload copy = shared;
  EXPECT_TRUE(shared.is_shared());
  // Taking the bytes out of one holder must not touch the other: `shared` still refers to them and
  // is read again below.
  auto bytes = std::move(copy).into_bytes();
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(shared.data(), (std::vector<std::uint8_t>{1, 2, 3})) << "a shared payload is copied, never emptied";
}

// The frames our encoder writes, read by cbor2: the structure as expected, and cbor2's own
// canonical writing of that structure gives the same bytes (definite lengths, shortest heads).
TEST(MessageOracle, Cbor2ReadsOurFrames) {
  // The same tag letter can mean different things by version: "c" is an attachment chunk under "4"
  // and a canceled update under "5". The expected text therefore always includes the version key.
  struct Case {
    UnifiedMessage m;
    DocSyncMessageVersion v;
    std::string want;  // the Python repr of what cbor2 reads
  };
  // The numbers are picked so that CBOR heads of different widths occur: 24 is the first value
  // that needs an extra byte, 255 and 256 lie on either side of the next step, as do values up to
  // 65536 and beyond, and the largest 64-bit number needs the full eight bytes. The x characters
  // in the ids stand for zero bytes, which the script replaces to keep the text readable.
  const std::vector<Case> cases = {
      {DocMessage(ResetPayload{std::nullopt, LimitedText("r")}), V4, "{'4': {'m': 'r'}}"},
      {DocMessage(ResetPayload{UpdateFileIndex(300), LimitedText("why")}), V5, "{'5': {'m': 'r', 'i': 300, 'r': 'why'}}"},
      {ack(std::nullopt, 70000), V4, "{'4': {'m': 'p', 'i': None, 'o': 70000}}"},
      {ack(std::numeric_limits<std::uint64_t>::max(), 1), V5,
       "{'5': {'m': 'a', 'i': 18446744073709551615, 'o': 1}}"},
      {update(2, 1, 3, {0xab, 0xcd}), V4, "{'4': {'m': 'u', 'i': 2, 'o': 1, 's': 3, 'd': b'\\xab\\xcd'}}"},
      {DocMessage(UpdateCanceledPayload{UpdateFileIndex(24)}), V5, "{'5': {'m': 'c', 'i': 24}}"},
      {DocMessage(DisablePayload{LimitedText("off")}), V4, "{'4': {'m': 'd', 'r': 'off'}}"},
      {BlobMessage(AttachmentChunkPayload{attachment_id(0), 1 << 20, {1}}), V5,
       "{'4': {'m': 'c', 'id': b'EA" + std::string(32, 'x') + "', 'o': 1048576, 'c': b'\\x01'}}"},
      {BlobMessage(AttachmentGetPayload{attachment_id(0), {{0, 255}, {256, 65536}}}), V4,
       "{'4': {'m': 'g', 'id': b'EA" + std::string(32, 'x') + "', 'r': [[0, 255], [256, 65536]]}}"},
      {BlobMessage(AttachmentErrPayload{attachment_id(0), AttachmentErrKind::NotAllowed}), V5,
       "{'4': {'m': 'e', 'id': b'EA" + std::string(32, 'x') + "', 'e': 'NotAllowed'}}"},
      {BlobMessage(AttachmentAvailabilityDataPayload(std::vector<std::uint8_t>{})), V5, "{'4': {'m': 'F', 'd': b''}}"},
      {BlobMessage(AttachmentAvailabilityIdsPayload{{attachment_id(0)}}), V4,
       "{'4': {'m': 'f', 'i': [b'EA" + std::string(32, 'x') + "']}}"},
      {UnifiedMessage::other(), V5, "'n'"},
  };
  std::string input;
  // One hex line per frame, in the order of the cases. An empty frame from a failed encode would
  // vanish when Python splits the input, and the size check below then notices the missing line.
  for (const auto& c : cases) input += hex(encode(c.m, c.v)) + "\n";
  // Being a raw string, the C++ side leaves the backslashes alone, and Python replaces the four
  // characters that repr prints for a zero byte, not a zero byte itself.
  const std::string script = std::string(transfer::message::testing::kPythonFrameValue) + R"(
for line in sys.stdin.read().split():
    print(repr(frame_value(line)).replace('\\x00', 'x'))
)";
  int status = 0;
  std::string out = test_support::run_with_input("/usr/bin/python3 -c " + test_support::shell_quote(script), input, &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << out;
  const auto got = transfer::message::testing::lines(out);
  // Stops the test before got[i] could run past the end in the loop below.
  ASSERT_EQ(got.size(), cases.size()) << out;
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].m.debug();
}

// Structures cbor2 writes (its choices of widths and key order, not ours) read as the messages
// they stand for.
TEST(MessageOracle, OursReadsCbor2Frames) {
  // The header is put together by hand: tag 0x25, then (length << 1) | 1, so the two bytes of 'n'
  // give 0x05. The assert keeps each value below 128 bytes, as 127 gives 0xff, the largest length
  // that fits this one-byte form. The integer keys 2 and 1 select versions 4 and 5.
  const std::string script = R"(
import cbor2
ident = bytes([0x45, 0x41]) + bytes([7]) * 32
items = [
    {'4': {'m': 'r'}},
    {2: {'i': 5, 'm': 'p', 'o': 9}},
    {'5': {'d': b'\x01\x02', 's': 2, 'o': 0, 'i': 1, 'm': 'u'}},
    {1: {'m': 'c', 'i': 7}},
    {'5': {'m': 'd', 'r': 'bye'}},
    {'4': {'id': ident, 'm': 'e', 'e': 'Busy'}},
    {'4': {'m': 'g', 'r': [[1, 2]], 'id': ident}},
    {'4': {'m': 'f', 'i': [ident, ident]}},
    'n',
    {'n': None},
]
for it in items:
    v = cbor2.dumps(it)
    assert len(v) < 128
    print((bytes([0x25, (len(v) << 1) | 1]) + v).hex())
)";
  std::string out = test_support::run_python(script);
  // Runs parallel to `items` in the script: an entry added to one list needs its partner at the
  // same position in the other.
  const std::vector<UnifiedMessage> want = {
      DocMessage(ResetPayload{std::nullopt, LimitedText(sync_docs::message::kOldProtocolReason)}),
      ack(5, 9),
      update(1, 0, 2, {1, 2}),
      DocMessage(UpdateCanceledPayload{UpdateFileIndex(7)}),
      DocMessage(DisablePayload{LimitedText("bye")}),
      BlobMessage(AttachmentErrPayload{attachment_id(), AttachmentErrKind::Busy}),
      BlobMessage(AttachmentGetPayload{attachment_id(), {{1, 2}}}),
      BlobMessage(AttachmentAvailabilityIdsPayload{{attachment_id(), attachment_id()}}),
      UnifiedMessage::other(),
      UnifiedMessage::other(),
  };
  std::size_t i = 0;
  for (std::size_t pos = 0, next; pos < out.size() && i < want.size(); pos = next + 1, ++i) {
    next = out.find('\n', pos);
    // The last line may lack its newline; next + 1 then lies past the end of the output, which
    // ends the loop.
    if (next == std::string::npos) next = out.size();
    auto m = decode(unhex(out.substr(pos, next - pos)));
    ASSERT_TRUE(m.has_value()) << i << ": " << m.error().text;
    EXPECT_EQ(*m, want[i]) << i;
  }
  // Fewer lines than messages, for example after the script stopped early, leave i too small;
  // without this check an empty output would pass.
  EXPECT_EQ(i, want.size()) << out;
}

}  // namespace
}  // namespace zelto::peer::service::message
