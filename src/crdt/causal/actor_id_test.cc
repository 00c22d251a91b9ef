/*
 * Pins the byte layout of actor ids and what is derived from those bytes: decoding, printing,
 * order, hashing and the CBOR and JSON records. Expected values are mostly literal hex or text, so
 * a changed layout fails here even when writer and reader still agree with each other. Ids come
 * either from the factories or from arbitrary bytes, which lets the tests reach malformed ids that
 * no factory builds. Tests that check logging install a capture sink before the call that logs and
 * read it afterwards.
 */
#include "crdt/causal/actor_id.h"

#include <unordered_set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "crdt/crdt_test_util.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::actor_id_test {
namespace {

using test_support::hex;
using test_support::unhex;

// Wraps the bytes without requiring a well-formed envelope, which is why the malformed cases can
// use it. The result is dereferenced unchecked, so the input must be short enough for from_bytes
// to accept: 31 bytes at most.
ActorId raw(std::string_view hex_bytes) { return *ActorId::from_bytes(unhex(hex_bytes)); }

TEST(ActorId, WorkedExamplesOfTheThreeForms) {
  // The second byte gives the value length as 2n+1: 0x19 is 25, so 12 bytes follow, a 4-byte site
  // and an 8-byte epoch, both big-endian.
  EXPECT_EQ(hex(ActorId::from_siteid32_epoch64(5, 1).as_ref()), "8119000000050000000000000001");
  // Small numbers in this form take one byte, again as 2n+1: 05 announces 2 value bytes, 0b is
  // site 5 and 03 is epoch 1.
  EXPECT_EQ(hex(ActorId::from_siteid64_epoch64(5, 1).as_ref()), "89050b03");
  EXPECT_EQ(hex(ActorId::from_siteid64_epoch64_special_descriptor(5, 1, SpecialActorDescriptor::RegisterType).as_ref()),
            "95070b0305");
  // Absent descriptor and None are both number 0.
  EXPECT_EQ(ActorId::from_siteid64_epoch64_special_descriptor(5, 1, std::nullopt),
            ActorId::from_siteid64_epoch64_special_descriptor(5, 1, SpecialActorDescriptor::None));
  // The largest forms still fit the inline storage.
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // A full 64-bit number takes 9 bytes here, so the size is 1 tag byte + 1 length byte + 9 + 9 =
  // 20. The descriptor below adds one more.
  EXPECT_EQ(ActorId::from_siteid64_epoch64(kMax, kMax).size(), 20u);
  auto big = ActorId::from_siteid64_epoch64_special_descriptor(kMax, kMax, SpecialActorDescriptor::ConnectorAttachmentType);
  EXPECT_EQ(big.size(), 21u);
  EXPECT_EQ(big.decode(), (DecodedActorId{kMax, kMax, SpecialActorDescriptor::ConnectorAttachmentType}));
}

// Equality compares encodings, not meaning: both ids decode and print alike, yet they would be
// separate keys in a set or map.
TEST(ActorId, SameSiteAndEpochInTwoFormsAreDifferentIds) {
  auto a32 = ActorId::from_siteid32_epoch64(5, 1);
  auto a64 = ActorId::from_siteid64_epoch64(5, 1);
  EXPECT_NE(a32, a64);
  EXPECT_EQ(a32.display(), "E:1 S:5");
  EXPECT_EQ(a64.display(), "E:1 S:5");
  EXPECT_EQ(a32.decode(), a64.decode());
  EXPECT_EQ(a32.site_id(), 5u);
}

// Separates what decoding tolerates from what it refuses. The 32-bit form needs exactly 12 value
// bytes, while the tag 34 form ignores bytes left over after the epoch. Descriptor 0 decodes as no
// descriptor, and numbers without a known descriptor, such as 9 and 14, fail the whole decode.
TEST(ActorId, DecodeTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<DecodedActorId> want;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"tag 32 with 11 value bytes", "81170000000500000000000001", std::nullopt},
      {"tag 32 with 13 value bytes", "811b00000005000000000000000100", std::nullopt},
      {"tag 34 with extra bytes", "89070b0399", DecodedActorId{5, 1, std::nullopt}},
      {"tag 34 missing epoch", "89030b", std::nullopt},
      {"tag 37 descriptor 0", "95070b0301", DecodedActorId{5, 1, std::nullopt}},
      {"tag 37 descriptor 13", "95070b031b", DecodedActorId{5, 1, SpecialActorDescriptor::ConnectorAttachmentType}},
      {"tag 37 descriptor 9", "95070b0313", std::nullopt},
      {"tag 37 descriptor 14", "95070b031d", std::nullopt},
      {"tag 37 missing descriptor", "95050b03", std::nullopt},
      {"another type tag", "9105 0b03", std::nullopt},
      {"value runs past the end", "89090b03", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = raw(c.bytes);
    EXPECT_EQ(a.decode(), c.want);
    // The site id must be present exactly when the full decode succeeds, so a caller cannot get a
    // site out of an id that is otherwise unreadable.
    EXPECT_EQ(a.site_id(), c.want ? std::optional<std::uint64_t>(c.want->site_id) : std::nullopt);
  }
}

TEST(ActorId, MalformedEnvelopeIsLoggedAndDisplaysAsBytes) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  auto a = raw("89090b03");  // announces 4 value bytes, holds 2
  EXPECT_EQ(a.decode(), std::nullopt);
  // Taken before the display calls below, so the count of one covers the decode alone.
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Error);
  EXPECT_EQ(events[0].message, "Failed to decode ActorId");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "error");

  // Bytes that do not decode print as a list of decimal values, and the empty id as an empty list,
  // so printing works for any id.
  EXPECT_EQ(raw("0102").display(), "[1, 2]");
  EXPECT_EQ(ActorId().display(), "[]");
  EXPECT_EQ(ActorId().debug(), "[]");
}

TEST(ActorId, DebugShowsTheDescriptor) {
  EXPECT_EQ(ActorId::from_siteid64_epoch64_special_descriptor(5, 1, SpecialActorDescriptor::RegisterType).debug(),
            "E:1 S:5 SD:RegisterType");
  EXPECT_EQ(ActorId::from_siteid64_epoch64_special_descriptor(5, 1, SpecialActorDescriptor::RegisterType).display(),
            "E:1 S:5");
  // An explicit descriptor 0 adds no SD part, in line with its decoding to no descriptor.
  EXPECT_EQ(raw("95070b0301").debug(), "E:1 S:5");
  EXPECT_EQ(fmt::format("{}", ActorId::from_siteid64_epoch64(5, 1)), "E:1 S:5");
}

// Adding a descriptor keeps site and epoch but re-encodes in the 64-bit descriptor form, even from
// a 32-bit base. A writer descriptor and a type descriptor merge into one combined value in either
// order: ApiServer with CounterType gives ApiServerCounterType. Two types, two writers, or a base
// that is already combined give nothing, as does an empty base, which has no site or epoch to
// carry over.
TEST(ActorId, DerivingDescriptorActors) {
  using D = SpecialActorDescriptor;
  auto with = [](D d) { return ActorId::from_siteid64_epoch64_special_descriptor(5, 1, d); };
  struct Case {
    ActorId base;
    D add;
    std::optional<ActorId> want;
  };
  const Case cases[] = {
      {ActorId::from_siteid32_epoch64(5, 1), D::RegisterType, with(D::RegisterType)},
      {ActorId::from_siteid64_epoch64(5, 1), D::CounterType, with(D::CounterType)},
      {with(D::ApiServer), D::CounterType, with(D::ApiServerCounterType)},
      {with(D::RegisterType), D::ApiServer, with(D::ApiServerRegisterType)},
      {with(D::Connector), D::AttachmentType, with(D::ConnectorAttachmentType)},
      {with(D::RegisterType), D::CounterType, std::nullopt},
      {with(D::ApiServer), D::Connector, std::nullopt},
      {with(D::ApiServerRegisterType), D::CounterType, std::nullopt},
      {ActorId(), D::RegisterType, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.debug() + " + " + std::string(descriptor_name(c.add)));
    EXPECT_EQ(ActorId::from_actor_id_special_descriptor(c.base, c.add), c.want);
  }
}

// A refusal is reported at Debug level here; the caller decides whether it is an error, as
// ActorTracker does when it logs its own.
TEST(ActorId, RefusedDescriptorPairIsLoggedAtDebug) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  auto reg = ActorId::from_siteid64_epoch64_special_descriptor(5, 1, SpecialActorDescriptor::RegisterType);
  EXPECT_EQ(ActorId::from_actor_id_special_descriptor(reg, SpecialActorDescriptor::CounterType), std::nullopt);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Debug);
  EXPECT_EQ(events[0].message,
            "Attempting to create an ActorId from existing ActorId and special descriptor CounterType but existing "
            "ActorId already has a special descriptor Some(RegisterType)");
}

TEST(ActorId, OrderEqualityAndHashLookOnlyAtBytes) {
  auto a = raw("0102");
  auto b = raw("010203");
  auto c = raw("0103");
  // As a signed char, 0xff would be -1 and sort first; the order must treat it as 255.
  auto hi = raw("ff");
  EXPECT_LT(a, b);  // proper prefix first
  EXPECT_LT(b, c);
  EXPECT_LT(c, hi);  // unsigned bytes
  EXPECT_LT(ActorId(), a);
  EXPECT_EQ(raw("0102"), a);
  // The second 0102 is a separate object with the same bytes, so it must hash and compare equal to
  // the first: four inserts leave three elements.
  std::unordered_set<ActorId> set{a, b, c, raw("0102")};
  EXPECT_EQ(set.size(), 3u);
}

// ---- Record forms ----

TEST(ActorIdRecord, CborIsTheByteString) {
  auto a = ActorId::from_siteid64_epoch64(5, 1);
  // 0x44 is the CBOR head of a 4-byte string; the id's own bytes follow unchanged.
  EXPECT_EQ(hex(testing::cbor_of(a)), "4489050b03");
  cbor::Writer w;
  auto r = write_cbor(w, ActorId());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Can't serialize empty ActorId");
  // The refusal comes before any output, so a failed write leaves no partial item in the writer.
  EXPECT_EQ(w.size(), 0u);
}

// Byte strings, text and unsigned integers are all accepted. An integer n becomes site n with
// epoch 0 in the 64-bit form, but only up to 4294967295; one more is refused.
TEST(ActorIdRecord, CborReadingTable) {
  auto read = [](std::string_view h) {
    auto b = unhex(h);
    return testing::read_all(b, [](cbor::Reader& r) { return read_actor_id(r); });
  };
  EXPECT_EQ(read("4489050b03"), ActorId::from_siteid64_epoch64(5, 1));
  EXPECT_EQ(read("c2 4489050b03"), ActorId::from_siteid64_epoch64(5, 1));  // tag skipped
  EXPECT_EQ(read("1affffffff"), ActorId::from_siteid64_epoch64(4294967295u, 0));
  EXPECT_EQ(read("00"), ActorId::from_siteid64_epoch64(0, 0));
  EXPECT_EQ(read("1b0000000100000000").error().message, "Can't deserialize ActorId from int > u32::max");
  // 31 bytes are taken as they are, even when they are no envelope.
  std::string b31 = "581f" + std::string(62, 'a');
  ASSERT_TRUE(read(b31));
  EXPECT_EQ(read(b31)->size(), 31u);
  // One byte over the limit: 0x20 announces 32 bytes, against 0x1f, or 31, in the accepted case
  // above.
  EXPECT_EQ(read("5820" + std::string(64, 'a')).error().message, "ActorId is too large, 32 > 31");
  // Text is base64.
  EXPECT_EQ(read("65 6951554c41").error().kind, cbor::ErrorKind::Custom);  // "iQULA": bad length
  EXPECT_EQ(read("66 6951554c4177"), ActorId::from_siteid64_epoch64(5, 1));  // "iQULAw"
  // In order: a negative integer, a float, true, null, an array, a map, and a tagged negative
  // integer, which shows that skipping a tag does not relax the type check.
  for (const char* bad : {"20", "f93c00", "f5", "f6", "80", "a0", "c3 20"}) {
    SCOPED_TRACE(bad);
    auto e = read(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, cbor::ErrorKind::InvalidType);
    EXPECT_NE(e.error().message.find("expected an ActorId"), std::string::npos) << e.error().message;
  }
}

TEST(ActorIdRecord, JsonIsUnpaddedStandardBase64) {
  auto a32 = ActorId::from_siteid32_epoch64(5, 1);
  auto text = actor_id_json_text(a32);
  ASSERT_TRUE(text);
  // 14 bytes are 112 bits, which need 19 characters of 6 bits once padding is dropped.
  EXPECT_EQ(text->size(), 19u);
  EXPECT_EQ(text->substr(0, 4), "gRkA");
  EXPECT_EQ(*text, "gRkAAAAFAAAAAAAAAAE");
  // Bytes that use the two symbols where the standard and URL alphabets differ.
  auto odd = raw("fbff");
  EXPECT_EQ(*actor_id_json_text(odd), "+/8");
  EXPECT_EQ(actor_id_from_text("+/8"), odd);
  EXPECT_FALSE(actor_id_from_text("-_8"));
  EXPECT_FALSE(actor_id_from_text("+/8="));  // padding refused
  EXPECT_FALSE(actor_id_from_text(std::string(44, 'A')));  // 33 bytes
  EXPECT_EQ(actor_id_json_text(ActorId()).error().message, "Can't serialize empty ActorId");

  // The JSON reader has two overloads, one for JsonItem and one for boost::json::value. The calls
  // from here on cover both, since they must agree on accepted text, the integer limit and refused
  // types.
  EXPECT_EQ(read_actor_id_json(testing::json_item("\"gRkAAAAFAAAAAAAAAAE\"")), a32);
  EXPECT_EQ(read_actor_id_json(testing::json_item("7")), ActorId::from_siteid64_epoch64(7, 0));
  EXPECT_EQ(read_actor_id_json(testing::json_item("-1")).error().kind, cbor::ErrorKind::InvalidType);
  EXPECT_EQ(read_actor_id_json(testing::json_item("[1]")).error().kind, cbor::ErrorKind::InvalidType);
  EXPECT_EQ(read_actor_id_json(boost::json::parse("\"iQULAw\"")), ActorId::from_siteid64_epoch64(5, 1));
  EXPECT_EQ(read_actor_id_json(boost::json::parse("4294967296")).error().message,
            "Can't deserialize ActorId from int > u32::max");
  EXPECT_EQ(read_actor_id_json(boost::json::parse("1.5")).error().kind, cbor::ErrorKind::InvalidType);
}

// Checks the encoder against a separate implementation, so an error shared by our own encoder and
// decoder would still show. It needs a shell with printf, base64 and tr.
TEST(ActorIdRecord, TextMatchesAnOutsideBase64) {
  // coreutils' base64 as the oracle for the standard alphabet (padding stripped).
  auto a = raw("fbeffe01027f80");
  // The octal escapes spell the same seven bytes as the hex above: \373 is fb and \200 is 80. The
  // first three encode to ++/+, so both special symbols are exercised.
  std::string out = test_support::run_checked("printf '\\373\\357\\376\\001\\002\\177\\200' | base64 | tr -d '=\\n'");
  EXPECT_EQ(*actor_id_json_text(a), out);
}

}  // namespace
}  // namespace zelto::crdt::actor_id_test
