/*
 * Checks the order of dots and their CBOR and JSON records. Valid dots go through the writers and
 * back through the readers, while the error cases feed hand-written input to the readers. Both
 * directions follow one rule: an empty actor is allowed only with counter 0, so a dot that was
 * read can be written again.
 */
#include "crdt/causal/dot.h"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "crdt/crdt_test_util.h"
#include "test_support/hex.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::dot_test {
namespace {

using testing::actor;
using test_support::hex;
using test_support::unhex;

TEST(Dot, OrdersByCounterThenActorBytes) {
  ActorId a = *ActorId::from_bytes(unhex("ff"));
  ActorId b = *ActorId::from_bytes(unhex("01"));
  EXPECT_LT(Dot(b, 5), Dot(a, 7));
  EXPECT_LT(Dot(a, 5), Dot(b, 7));  // the counter decides whatever the actors
  EXPECT_LT(Dot(b, 7), Dot(a, 7));  // equal counters: actor bytes
  // Actor 01 is a proper prefix of 0100, and the shorter one sorts first.
  EXPECT_LT(Dot(*ActorId::from_bytes(unhex("01")), 7), Dot(*ActorId::from_bytes(unhex("0100")), 7));
  // Counters tie at 0, so the empty actor decides: it sorts before any actor that has bytes.
  EXPECT_LT(Dot::zero(), Dot(b, 0));
  EXPECT_EQ(Dot(a, 3), Dot(a, 3));
  EXPECT_NE(Dot(a, 3), Dot(b, 3));
  EXPECT_NE(std::hash<Dot>{}(Dot(a, 3)), std::hash<Dot>{}(Dot(a, 4)));
}

TEST(Dot, Debug) {
  EXPECT_EQ(Dot(ActorId::from_siteid32_epoch64(5, 1), 7).debug(), "Dot(E:1 S:5, 7)");
  EXPECT_EQ(Dot::zero().debug(), "Dot([], 0)");
}

TEST(DotRecord, CborAndJsonForms) {
  Dot d(ActorId::from_siteid32_epoch64(5, 1), 7);
  // 82 opens a 2-item array, 4e a 14-byte string holding the actor, and the final 07 is the
  // counter.
  EXPECT_EQ(hex(testing::cbor_of(d)), "824e811900000005000000000000000107");
  EXPECT_EQ(testing::json_of(d), "[\"gRkAAAAFAAAAAAAAAAE\",7]");
  auto jv = to_json_value(d);
  ASSERT_TRUE(jv);
  EXPECT_EQ(boost::json::serialize(*jv), "[\"gRkAAAAFAAAAAAAAAAE\",7]");
  EXPECT_EQ(read_dot_json(*jv), d);

  // The largest counter does not fit a signed 64-bit integer or a double exactly, so this round
  // trip shows that it stays an unsigned integer in both formats.
  Dot big(actor(1), ~std::uint64_t{0});
  auto bytes = testing::cbor_of(big);
  EXPECT_EQ(testing::read_all(bytes, [](cbor::Reader& r) { return read_dot(r); }), big);
  EXPECT_EQ(read_dot_json(testing::json_item(testing::json_of(big))), big);

  // The zero dot (a register reset by a removal the replica had fully seen) is written with an
  // empty actor id and reads back; any other dot without an actor is refused.
  EXPECT_EQ(hex(testing::cbor_of(Dot::zero())), "824000");
  EXPECT_EQ(testing::json_of(Dot::zero()), "[\"\",0]");
  auto zb = testing::cbor_of(Dot::zero());
  EXPECT_EQ(testing::read_all(zb, [](cbor::Reader& r) { return read_dot(r); }), Dot::zero());
  EXPECT_EQ(read_dot_json(testing::json_item(testing::json_of(Dot::zero()))), Dot::zero());
  EXPECT_EQ(boost::json::serialize(*to_json_value(Dot::zero())), "[\"\",0]");
  cbor::Writer w;
  // The counter 3 makes the difference; with 0 the same empty actor would be written.
  EXPECT_EQ(write_cbor(w, Dot(ActorId(), 3)).error().message, "Can't serialize empty ActorId");
  std::string out;
  EXPECT_EQ(append_json(out, Dot(ActorId(), 3)).error().message, "Can't serialize empty ActorId");
}

TEST(DotRecord, ReadingErrors) {
  auto read = [](std::string_view h) {
    auto b = unhex(h);
    return testing::read_all(b, [](cbor::Reader& r) { return read_dot(r); });
  };
  EXPECT_EQ(read("8244 89050b03 07"), Dot(ActorId::from_siteid64_epoch64(5, 1), 7));
  EXPECT_EQ(read("9f4489050b0307ff"), Dot(ActorId::from_siteid64_epoch64(5, 1), 7));  // indefinite
  // Here the array itself announces one item and is complete, so the fault is its length. The
  // truncated case below announces two and runs out of input.
  EXPECT_EQ(read("8144 89050b03").error().message, "invalid length 1, expected tuple struct Dot with 2 elements");
  EXPECT_EQ(read("80").error().kind, cbor::ErrorKind::InvalidLength);
  EXPECT_EQ(read("a0").error().message, "invalid type: map, expected tuple struct Dot");
  EXPECT_EQ(read("07").error().kind, cbor::ErrorKind::InvalidType);
  EXPECT_EQ(read("8244 89050b03 20").error().kind, cbor::ErrorKind::InvalidType);  // negative counter
  EXPECT_FALSE(read("8244 89050b03"));                                              // truncated
  // Only the zero dot may lack an actor: anything else could not be written back.
  EXPECT_EQ(read("824000"), Dot::zero());
  // The actor and the counter are each readable alone; the pair is refused only after both have
  // been read, hence InvalidValue and not InvalidType.
  EXPECT_EQ(read("824003").error().kind, cbor::ErrorKind::InvalidValue);
  EXPECT_EQ(read_dot_json(testing::json_item("[\"\", 3]")).error().kind, cbor::ErrorKind::InvalidValue);
  // The same text through the boost::json::value overload, which has its own code path and must
  // apply the same rule.
  EXPECT_EQ(read_dot_json(boost::json::parse("[\"\", 3]")).error().kind, cbor::ErrorKind::InvalidValue);

  EXPECT_EQ(read_dot_json(testing::json_item("[\"iQULAw\"]")).error().message,
            "invalid length 1, expected tuple struct Dot with 2 elements");
  EXPECT_EQ(read_dot_json(testing::json_item("{}")).error().kind, cbor::ErrorKind::InvalidType);
  EXPECT_EQ(read_dot_json(testing::json_item("[\"iQULAw\", 7]")), Dot(ActorId::from_siteid64_epoch64(5, 1), 7));
  // A counter is unsigned, so a negative one is refused and not wrapped to a huge value that would
  // sort as the latest event.
  EXPECT_FALSE(read_dot_json(testing::json_item("[\"iQULAw\", -7]")));
}

}  // namespace
}  // namespace zelto::crdt::dot_test
