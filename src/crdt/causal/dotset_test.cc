#include "crdt/causal/dotset.h"

#include <map>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "crdt/crdt_test_util.h"
#include "test_support/hex.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::dotset_test {
namespace {

using testing::actor;
using test_support::hex;
using test_support::unhex;

const ActorId A = actor(1);
const ActorId B = actor(2);

// What union must give: unchanged when `other` adds no dot; otherwise one dot per actor, the
// newest over both sets.
std::pair<bool, Dotset> reference_union(const Dotset& self, const Dotset& other) {
  bool adds = false;
  for (const Dot& d : other) adds = adds || !self.contains(d);
  if (!adds) return {false, self};
  std::map<ActorId, std::uint64_t> newest;
  for (const Dotset* s : {&self, &other}) {
    for (const Dot& d : *s) newest[d.actor] = std::max(newest[d.actor], d.counter);
  }
  Dotset out;
  for (const auto& [a, c] : newest) out.insert(Dot(a, c));
  return {true, out};
}

TEST(Dotset, UnionTable) {
  struct Case {
    const char* name;
    Dotset self, other;
    bool changed;
    Dotset want;
  };
  const Case cases[] = {
      {"empty other", {Dot(A, 3), Dot(A, 5)}, {}, false, {Dot(A, 3), Dot(A, 5)}},
      {"subset keeps both dots of one actor", {Dot(A, 3), Dot(A, 5)}, {Dot(A, 5)}, false, {Dot(A, 3), Dot(A, 5)}},
      {"older dot not held", {Dot(A, 3), Dot(A, 5)}, {Dot(A, 4)}, true, {Dot(A, 5)}},
      {"new actor", {Dot(A, 3), Dot(A, 5)}, {Dot(B, 1)}, true, {Dot(B, 1), Dot(A, 5)}},
      {"newer dot", {Dot(A, 3)}, {Dot(A, 9), Dot(B, 2)}, true, {Dot(B, 2), Dot(A, 9)}},
      {"into empty", {}, {Dot(B, 2), Dot(B, 1)}, true, {Dot(B, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dotset s = c.self;
    EXPECT_EQ(s.union_with(c.other), c.changed);
    EXPECT_EQ(s, c.want) << s.debug();
  }
}

TEST(Dotset, LargeUnionMatchesTheSmallOne) {
  // 120 dots of 40 actors against a set that adds one newer dot: the large strategy.
  Dotset big;
  for (std::uint64_t i = 0; i < 120; ++i) big.insert(Dot(actor(i % 40), i));
  Dotset other{Dot(actor(3), 1000)};
  auto [want_changed, want] = reference_union(big, other);
  Dotset got = big;
  EXPECT_EQ(got.union_with(other), want_changed);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 40u);
  // A subset changes nothing and keeps the duplicates per actor.
  Dotset sub{Dot(actor(0), 0), Dot(actor(1), 1)};
  Dotset same = big;
  EXPECT_FALSE(same.union_with(sub));
  EXPECT_EQ(same, big);
}

TEST(Dotset, MaxDot) {
  ActorId lo = *ActorId::from_bytes(unhex("01"));
  ActorId hi = *ActorId::from_bytes(unhex("02"));
  EXPECT_EQ((Dotset{Dot(hi, 7), Dot(lo, 7)}).max_dot(), Dot(hi, 7));
  EXPECT_EQ((Dotset{Dot(hi, 6), Dot(lo, 7)}).max_dot(), Dot(lo, 7));
  EXPECT_EQ(Dotset().max_dot(), Dot::zero());
}

TEST(Dotset, ConvergentMergeOfTheV4Model) {
  Dotset self{Dot(A, 1)};
  EXPECT_TRUE(self.convergent_merge(Summary{{A, 1}}, Dotset{}, Summary{{A, 1}}));  // seen and removed
  EXPECT_TRUE(self.empty());

  Dotset keep{Dot(A, 1)};
  EXPECT_FALSE(keep.convergent_merge(Summary{{A, 1}}, Dotset{}, Summary{}));  // not seen there
  EXPECT_EQ(keep, Dotset{Dot(A, 1)});

  Dotset add{Dot(A, 1)};
  EXPECT_TRUE(add.convergent_merge(Summary{{A, 1}}, Dotset{Dot(A, 1), Dot(B, 2)}, Summary{{A, 1}, {B, 2}}));
  EXPECT_EQ(add, (Dotset{Dot(A, 1), Dot(B, 2)}));

  Dotset known{Dot(A, 1)};
  EXPECT_FALSE(known.convergent_merge(Summary{{A, 1}, {B, 2}}, Dotset{Dot(A, 1), Dot(B, 2)}, Summary{{A, 1}, {B, 2}}));
  EXPECT_EQ(known, Dotset{Dot(A, 1)});  // B's dot was seen here and removed: not taken back
}

TEST(Dotset, OneDotStaysInline) {
  Dotset s{Dot(A, 1)};
  EXPECT_FALSE(s.set().spilled());
  EXPECT_EQ(s.debug(), "Dotset({" + Dot(A, 1).debug() + "})");
}

TEST(DotsetRecord, Forms) {
  Dotset s{Dot(B, 1), Dot(A, 5)};
  EXPECT_EQ(hex(testing::cbor_of(s)), "82824489050503018244890503030" "5");
  EXPECT_EQ(testing::json_of(s), "[[\"iQUFAw\",1],[\"iQUDAw\",5]]");
  // Reading sorts and drops duplicates.
  auto unsorted = unhex("83 824489050303 05 824489050503 01 824489050503 01");
  EXPECT_EQ(testing::read_all(unsorted, [](cbor::Reader& r) { return read_dotset(r); }), s);
  EXPECT_EQ(read_dotset_json(testing::json_item("[[\"iQUDAw\",5],[\"iQUFAw\",1],[\"iQUDAw\",5]]")), s);
  auto jv = to_json_value(s);
  ASSERT_TRUE(jv);
  EXPECT_EQ(read_dotset_json(*jv), s);
  EXPECT_EQ(read_dotset_json(testing::json_item("7")).error().kind, cbor::ErrorKind::InvalidType);
  cbor::Writer w;
  EXPECT_EQ(write_cbor(w, Dotset{Dot::zero()}).error().message, "Can't serialize empty ActorId");
}

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK
rc::Gen<Dotset> gen_dotset(std::uint64_t actors, std::uint64_t max_counter) {
  return rc::gen::map(rc::gen::container<std::vector<Dot>>(testing::gen_dot(actors, max_counter)),
                      [](const std::vector<Dot>& v) { return Dotset::from_unordered(v); });
}

TEST(DotsetProperties, UnionFollowsTheReferenceAtBothStrategySizes) {
  testing::check_property(
      [] {
        // Sizes up to ~150 dots in all: both sides of the 100-dot strategy switch.
        auto self = *rc::gen::resize(80, gen_dotset(60, 20));
        auto other = *rc::gen::resize(80, gen_dotset(60, 20));
        auto [want_changed, want] = reference_union(self, other);
        Dotset got = self;
        RC_ASSERT(got.union_with(other) == want_changed);
        RC_ASSERT(got == want);
        // Merging the result into itself never changes it.
        RC_ASSERT(!Dotset(got).union_with(got));
      },
      60);
}

TEST(DotsetProperties, UnionConvergesWhateverTheOrder) {
  testing::check_property([] {
    auto a = *gen_dotset(4, 10);
    auto b = *gen_dotset(4, 10);
    auto c = *gen_dotset(4, 10);
    // Normalise the starting point: a set that has been through a changing union.
    Dotset x;
    x.union_with(a);
    Dotset abc = x, acb = x;
    abc.union_with(b);
    abc.union_with(c);
    acb.union_with(c);
    acb.union_with(b);
    // Both hold every actor's newest dot, unless an unchanged union kept older duplicates.
    RC_ASSERT(abc.max_dot() == acb.max_dot());
    Dotset all;
    all.union_with(abc);
    all.union_with(acb);
    Dotset one_per_actor = reference_union(Dotset{}, all).second;
    RC_ASSERT(reference_union(Dotset{}, abc).second == one_per_actor);
  });
}
#endif

}  // namespace
}  // namespace zelto::crdt::dotset_test
