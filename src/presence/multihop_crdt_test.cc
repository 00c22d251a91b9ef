/*
 * Checks what update_crdt leaves in a document: the stored form, a repeated write, a version
 * mismatch, leftovers of absent fields, and a round trip through read_document. Tests start from
 * fresh() and the record made by update(), and mostly look at the result as untyped JSON. Foreign
 * values are planted with reg, which gives them the register form the writer uses.
 */
#include "presence/multihop_crdt.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "crdt/read/doc_read.h"
#include "presence/multihop_document.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::presence {
namespace {

using crdt::document::Document;
using types::Value;

Document fresh() { return Document::new_document(crdt::ActorId::from_siteid64_epoch64(7, 1)); }

// Leaves u, p, f and i unset, so the absent-field paths run by default. The time is the one
// parameter, which lets a test write two records that differ in nothing else.
MultihopPeerV3 update(std::uint64_t t = 1000) {
  MultihopPeerV3 u;
  u.n = 77;
  u.d = "me";
  u.o = transports::AnnounceOs::Ios;
  u.r = PeerVersionInfo{"4.2.0", '2', 20, 27};
  u.t = t;
  PeerConnections pc;
  pc.p = base::PeerPubkey(std::vector<std::uint8_t>{0xab, 0xab, 0xab, 0xab});
  pc.slot(Slot::g) = ConnectionInfo{1000, 2048, false};
  u.c.peers[7] = pc;
  return u;
}

// Must keep the same shape as the writer's own helper, which is local to its source file and
// cannot be called from here.
Value reg(Value v) {
  Value::Object o;
  o.insert_or_assign(std::string(Value::kTypeMarkerKey), Value::u64(1));
  o.insert_or_assign("_value", std::move(v));
  return Value::object(std::move(o));
}

boost::json::object untyped(const Document& d) { return crdt::document::to_untyped_json_value(d).as_object(); }

TEST(MultihopCrdt, WritesTheStoredForm) {
  Document d = fresh();
  ASSERT_TRUE(update_crdt(update(), d));
  auto j = untyped(d);
  EXPECT_EQ(boost::json::serialize(j.at("v")), "3");
  EXPECT_EQ(boost::json::serialize(j.at("n")), "77");
  EXPECT_EQ(boost::json::serialize(j.at("o")), "73");  // 'I'
  // The character '2' given for o is stored as its code, 50. The keys come back in alphabetical
  // order, not in the order they were written.
  EXPECT_EQ(boost::json::serialize(j.at("r")), R"({"d":"4.2.0","n":20,"o":50,"x":27})");
  EXPECT_FALSE(j.contains("u") || j.contains("p") || j.contains("f") || j.contains("i"));
  // "c" is the connections' CBOR; python3-cbor2 reads it back.
  std::vector<std::uint8_t> c;
  // Binary shows up in untyped JSON as an array of numbers, so the bytes are collected one by one.
  for (const auto& b : j.at("c").as_array()) c.push_back(static_cast<std::uint8_t>(b.to_number<int>()));
  // In the CBOR, 1903e8 is 1000 and 190800 is 2048. The false third member of ConnectionInfo
  // leaves no entry, which the Python output confirms.
  EXPECT_EQ(test_support::hex(c), "a107a2617044abababab6167a261751903e8616d190800");
  EXPECT_EQ(test_support::run_python("import cbor2,sys\nv=cbor2.loads(bytes.fromhex('" + test_support::hex(c) +
                                     "'))\nsys.stdout.write(repr(v))\n"),
            "{7: {'p': b'\\xab\\xab\\xab\\xab', 'g': {'u': 1000, 'm': 2048}}}");
}

TEST(MultihopCrdt, WritingTheSameUpdateAgainChangesOnlyTheTime) {
  Document d = fresh();
  ASSERT_TRUE(update_crdt(update(1000), d));
  auto before = untyped(d);
  ASSERT_TRUE(update_crdt(update(2000), d));
  auto after = untyped(d);
  EXPECT_EQ(boost::json::serialize(after.at("t")), "2000");
  // With the time put back, comparing the whole serialized documents exposes a change in any other
  // field.
  after["t"] = before.at("t");
  EXPECT_EQ(boost::json::serialize(after), boost::json::serialize(before));
}

// The update does not write "extra", so whether it survives tells whether the document was
// cleared. The float 3.0 counts as version 3, while the text "3" does not.
TEST(MultihopCrdt, VersionOtherThanThreeClearsTheDocument) {
  struct Case {
    const char* name;
    std::optional<Value> v;
    bool cleared;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"2", Value::u64(2), true},
      {"text 3", Value::string("3"), true},
      {"3.0", Value(3.0), false},
      {"3", Value::u64(3), false},
  };
  for (const auto& c : cases) {
    Document d = fresh();
    if (c.v) { ASSERT_TRUE(d.update_at_path_parts({"v"}, reg(*c.v))); }
    ASSERT_TRUE(d.update_at_path_parts({"extra"}, reg(Value::u64(1))));
    ASSERT_TRUE(update_crdt(update(), d));
    EXPECT_EQ(untyped(d).contains("extra"), !c.cleared) << c.name;
  }
}

TEST(MultihopCrdt, AbsentFieldsRemoveOnlyValuesOfTheirOwnType) {
  Document d = fresh();
  // This first write stores version 3, so the second one does not clear the document. Without it
  // everything planted below would vanish, and the number under "p" could not be seen to stay.
  ASSERT_TRUE(update_crdt(update(), d));
  ASSERT_TRUE(d.update_at_path_parts({"u"}, reg(Value::string("text"))));
  ASSERT_TRUE(d.update_at_path_parts({"p"}, reg(Value::u64(5))));
  ASSERT_TRUE(d.update_at_path_parts({"f"}, reg(Value::binary(std::vector<std::uint8_t>{1}))));
  ASSERT_TRUE(d.update_at_path_parts({"m"}, reg(Value::u64(1))));
  ASSERT_TRUE(d.update_at_path_parts({"g"}, reg(Value::binary(std::vector<std::uint8_t>{2}))));
  ASSERT_TRUE(update_crdt(update(), d));
  auto j = untyped(d);
  EXPECT_FALSE(j.contains("u"));  // a stored text goes
  EXPECT_TRUE(j.contains("p"));   // a stored number stays
  EXPECT_FALSE(j.contains("f"));  // stored binary goes
  EXPECT_FALSE(j.contains("m"));  // legacy keys go at the owner's write
  EXPECT_FALSE(j.contains("g"));
}

TEST(MultihopCrdt, AnotherPeerReadsBackWhatTheOwnerWrote) {
  // The same key must sign the peer info and name the document, because the reader checks the
  // signature against the key it takes from the document id.
  auto key = auth::keys::LocalPeerKey::random();
  Document d = fresh();
  auto u = update();
  auth::keys::MetadataMap map{{"room", boost::json::value("hall")}};
  u.p = auth::keys::SignedInfo::from_unsigned_map(map, key, auth::keys::SignaturePurpose::PeerInfo)->to_encoded_vec();
  u.i = {{"k", "v"}};
  u.u = "reserved";
  ASSERT_TRUE(update_crdt(u, d));
  auto id = key.public_key().bytes();
  StoredDocument doc{std::vector<std::uint8_t>(id.begin(), id.end()), "id", crdt::document::to_untyped_json_value(d)};
  // No in-band keys are needed, since the record has no "f" to verify.
  auto r = read_document(doc, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->d, "me");
  EXPECT_EQ(r->o, transports::AnnounceOs::Ios);
  EXPECT_EQ(r->r, u.r);
  EXPECT_EQ(r->c, u.c);
  EXPECT_EQ(r->u, u.u);
  EXPECT_EQ(r->i, u.i);
  EXPECT_EQ(r->p, u.p);
  // The owner wrote just the signed bytes in p; peer_info is what the reader unpacks from them
  // after the signature verifies.
  ASSERT_TRUE(r->peer_info);
  EXPECT_EQ(boost::json::serialize(r->peer_info->at("room")), "\"hall\"");
  EXPECT_EQ(multihop_doc_id(key.public_key()), *types::DocumentId::try_from_value(Value::binary(id)));
}

}  // namespace
}  // namespace zelto::presence
