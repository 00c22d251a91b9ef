/*
 * Pins the stable hash to fixed bytes and digests, compares FieldMap with std::map, and checks the
 * RemoveTarget codes and the independence of copied mutators. Most hash tests start from sample(),
 * a map with every kind of mutator: one test fixes its exact stream, another alters fresh copies
 * of it and compares digests. The small builders at the top wrap each alternative in a Mutator to
 * keep those maps readable. Changing sample() or handle() therefore changes the expected stream
 * and digest as well.
 */
#include "zql_shared/mutators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "test_support/hex.h"

namespace zelto::zql_shared {
namespace {

using types::AttachmentHandle;
using types::CrdtType;
using types::Value;

// In these builders the outer braces fill Mutator's variant and the inner ones the alternative it
// holds.
Mutator set_value(Value v) { return Mutator{mutators::SetValue{std::move(v)}}; }
Mutator inc(double x) { return Mutator{mutators::IncrementCounter{x}}; }
Mutator attach(AttachmentHandle h) { return Mutator{mutators::SetAttachment{std::move(h)}}; }
Mutator nested(MapMutators m) { return Mutator{mutators::MapUpdate{std::move(m)}}; }
Mutator remove(RemoveTarget t) { return Mutator{mutators::RemoveField{t}}; }
Mutator st_set(std::int64_t n) { return Mutator{mutators::StCounterSet{n}}; }
Mutator st_inc(std::int64_t n) { return Mutator{mutators::StCounterIncrement{n}}; }

// The id has 2 bytes and the attachment length is 7, so swapping the two integers in the hash
// would show in the known stream.
AttachmentHandle handle() { return AttachmentHandle{{1, 2}, 7, types::AttachmentMetadata{{"k", "v"}}}; }

// One mutator of every kind, inserted in descending key order.
MapMutators sample() {
  MapMutators m;
  // Only this first entry is appended; each later name sorts before all held ones and goes in at
  // the front, so the sample exercises the ordered insert.
  m.emplace("h", set_value(Value("s")));
  m.emplace("g", st_inc(3));
  m.emplace("f", remove(RemoveTarget::other()));
  m.emplace("e", remove(RemoveTarget::untyped()));
  // Negative on purpose: -2 appears in the stream as FE followed by seven FF bytes, which pins the
  // two's complement form.
  m.emplace("d", st_set(-2));
  m.emplace("c", nested(MapMutators{{"x", inc(1.5)}}));
  m.emplace("b", attach(handle()));
  m.emplace("a", remove(RemoveTarget::typed(CrdtType::Counter)));
  return m;
}

using test_support::hex;
// The stream was written out independently of this code, and its digest computed with
// `xxhsum -H3`; peers derive default-data actors from these numbers.
TEST(MapMutatorsHash, KnownStreamAndDigest) {
  const auto m = sample();
  // Reading the first entry: 61 FF is key "a" and its separator, 04 as a u64 is RemoveField, 01
  // marks a typed removal, and 02 as a u64 is Counter. The last eight bytes are the outer count,
  // 8.
  EXPECT_EQ(hex(stable_hash_stream(m)),
            "61ff040000000000000001020000000000000062ff0200000000000000010202000000000000000700000000000000016bff76ff0100"
            "00000000000063ff030000000000000078ff0100000000000000000000000000f83f010000000000000064ff0500000000000000feff"
            "ffffffffffff65ff04000000000000000066ff04000000000000000267ff0600000000000000030000000000000068ff000000000000"
            "0000060000000000000073ff0800000000000000");
  EXPECT_EQ(stable_hash_xxh3_64(m), 0x64ba956578e636eeull);

  EXPECT_EQ(hex(stable_hash_stream(MapMutators{})), "0000000000000000");
  EXPECT_EQ(stable_hash_xxh3_64(MapMutators{}), 0xc77b3abb6f87acd9ull);
}

TEST(MapMutatorsHash, IterationAndBuildOrder) {
  MapMutators m;
  m.emplace("b", inc(1));
  m.emplace("a", inc(1));
  m.emplace("C", inc(1));
  std::vector<std::string> keys;
  for (const auto& [k, _] : m) keys.push_back(k);
  // Byte order puts "C" (0x43) before "a" (0x61); a locale-aware or case-blind order would change
  // the stream.
  EXPECT_EQ(keys, (std::vector<std::string>{"C", "a", "b"}));

  MapMutators forward;
  // Walking the sorted sample makes every emplace an append, the opposite of how sample() builds
  // it; equal streams show that build order leaves no trace.
  for (const auto& [k, v] : sample()) forward.emplace(k, v);
  EXPECT_EQ(stable_hash_stream(forward), stable_hash_stream(sample()));
}

// The map keeps a tree's answers: the same entries in the same order, after any mix of inserts
// (in and out of order), replacements, erases and extractions, with names that differ only past
// a common prefix or in bytes above 0x7F.
TEST(FieldMapTest, AnswersAsATreeDoes) {
  // "a", "a\0" and "ab" sort in that order, which needs the explicit length 2 to keep the zero
  // byte. The names starting with 0xC3 and 0xFF must sort after "zz", which fails if bytes are
  // compared as signed.
  const std::vector<std::string> names = {"", "a", "ab", std::string("a\0", 2), "b", "B", "\xC3\xA9", "\xFF", "zz", "m"};
  FieldMap<int> flat;
  std::map<std::string, int, std::less<>> tree;
  std::uint32_t seed = 7;
  // A linear congruential generator with a fixed seed, so a failing step number can be reproduced.
  // Unsigned overflow wraps by definition, and the shift drops the low bits, which repeat with
  // short periods.
  const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int step = 0; step < 2000; ++step) {
    const std::string& name = names[next() % names.size()];
    const int value = static_cast<int>(next() % 100);
    // Five equally weighted actions: emplace, insert_or_assign, erase, extract with reinsertion,
    // and lookup. With only ten names, hits and misses both come up often.
    switch (next() % 5) {
      case 0: {
        auto a = flat.emplace(name, value);
        auto b = tree.emplace(name, value);
        ASSERT_EQ(a.second, b.second) << step;
        // On a refused emplace both iterators must point at the entry already held, with its old
        // value.
        ASSERT_EQ(a.first->second, b.first->second) << step;
        break;
      }
      case 1:
        ASSERT_EQ(flat.insert_or_assign(name, value).second, tree.insert_or_assign(name, value).second) << step;
        break;
      case 2:
        ASSERT_EQ(flat.erase(name), tree.erase(name)) << step;
        break;
      case 3: {
        auto a = flat.extract(name);
        auto b = tree.extract(name);
        ASSERT_EQ(a.empty(), b.empty()) << step;
        if (!a.empty()) {
          // The new name may already be held by another entry. Both maps must then refuse the
          // insert, and the extracted entry is lost from both, so their contents still agree.
          a.key() = names[next() % names.size()];
          // Copied before the insert below moves a's entry away.
          b.key() = a.key();
          ASSERT_EQ(flat.insert(std::move(a)).second, tree.insert(std::move(b)).inserted) << step;
        }
        break;
      }
      default:
        ASSERT_EQ(flat.contains(name), tree.contains(name)) << step;
        // The assertion above has already matched presence in both maps, so the tree's find can be
        // dereferenced here.
        if (auto it = flat.find(name); it != flat.end()) ASSERT_EQ(it->second, tree.find(name)->second) << step;
        break;
    }
    // FieldEntry is not a std::pair, so both maps are copied into vectors of one common type;
    // comparing these checks order, names and values after every step.
    std::vector<std::pair<std::string, int>> a, b;
    for (const auto& [k, v] : flat) a.emplace_back(k, v);
    for (const auto& [k, v] : tree) b.emplace_back(k, v);
    ASSERT_EQ(a, b) << step;
  }
  // Of names given twice when built, the first is kept.
  const FieldMap<int> built = {{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(built.size(), 2u);
  EXPECT_EQ(built.at("b"), 1);
  EXPECT_EQ(built.begin()->first, "a");
}

// A value is made from its arguments once, in its entry, and not at all when the name is held.
TEST(FieldMapTest, ValuesAreMadeInTheirEntryOnlyForNewNames) {
  // Counts constructions from arguments apart from moves. The counters are held by pointer so that
  // move assignment, which the vector uses to shift entries, can rebind them.
  struct Counted {
    int* made;
    int* moved;
    int value;
    Counted(int* m, int* mv, int v) : made(m), moved(mv), value(v) { ++*made; }
    Counted(Counted&& o) noexcept : made(o.made), moved(o.moved), value(o.value) { ++*moved; }
    Counted& operator=(Counted&& o) noexcept {
      made = o.made, moved = o.moved, value = o.value;
      ++*moved;
      return *this;
    }
  };
  int made = 0, moved = 0;
  FieldMap<Counted> map;
  // Room for all three entries: otherwise growth would move the earlier ones and the check for
  // zero moves would fail.
  map.reserve(3);
  EXPECT_TRUE(map.try_emplace("b", &made, &moved, 1).second);
  EXPECT_TRUE(map.try_emplace("c", &made, &moved, 2).second);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(moved, 0);  // each went in at the end, where it was made
  // The refused call passes 9 as its value; the unchanged count and the value 1 read below show
  // that no Counted was built and nothing was overwritten.
  EXPECT_FALSE(map.try_emplace("b", &made, &moved, 9).second);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(map.at("b").value, 1);
  // Going in at the front shifts "b" and "c", so from here on only constructions are checked, not
  // moves.
  EXPECT_TRUE(map.try_emplace("a", &made, &moved, 3).second);  // before the others
  EXPECT_EQ(made, 3);
  std::vector<std::pair<std::string, int>> entries;
  for (const auto& [k, v] : map) entries.emplace_back(k, v.value);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"a", 3}, {"b", 1}, {"c", 2}}));
}

TEST(MapMutatorsHash, EqualContentHashesAlike) {
  // Each mutator is hashed as the sole entry under the same key, so a digest can differ only
  // through the mutator itself.
  const auto h = [](Mutator x) { return stable_hash_xxh3_64(MapMutators{{"k", std::move(x)}}); };
  EXPECT_EQ(h(inc(0.0)), h(inc(-0.0)));
  // These two mutators compare unequal, since NaN equals nothing, yet must hash alike: the hash
  // folds every NaN, whatever its sign bit, to one pattern.
  EXPECT_EQ(h(inc(std::numeric_limits<double>::quiet_NaN())), h(inc(-std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(h(set_value(Value(Value::Object{{"a", Value(1)}}))), h(set_value(Value(Value::Object{{"a", Value(1)}}))));
}

// Every field takes part: changing any one of them changes the digest, and no two of these
// variations collide.
TEST(MapMutatorsHash, EveryFieldCounts) {
  struct Case {
    const char* name;
    std::function<void(MapMutators&)> change;
  };
  // Key and mutator are captured by value because the returned function runs later, from the case
  // table. insert_or_assign lets the same helper replace an entry or add a new one such as "i".
  auto set = [](std::string key, Mutator x) {
    return [key = std::move(key), x = std::move(x)](MapMutators& m) { m.insert_or_assign(key, x); };
  };
  // Edits a fresh handle at once, then returns the change that stores it under "b".
  auto with_handle = [&](std::function<void(AttachmentHandle&)> f) {
    AttachmentHandle h = handle();
    f(h);
    return set("b", attach(std::move(h)));
  };
  // Several cases differ from the sample or each other in one marker alone. Setting the counter to
  // -2 and incrementing it by -2 differ only in variant number, 5 against 6; absent metadata feeds
  // 00, while empty metadata feeds 01 and a zero count.
  const std::vector<Case> cases = {
      {"key renamed",
       [](MapMutators& m) {
         // The name can be edited only while the entry is out of the map, or the sorted order
         // could break. "a2" still sorts before "b", so position stays the same and only the key
         // bytes change.
         auto n = m.extract("a");
         n.key() = "a2";
         m.insert(std::move(n));
       }},
      {"entry dropped", [](MapMutators& m) { m.erase("h"); }},
      {"entry added", set("i", st_inc(0))},
      {"remove typed register", set("a", remove(RemoveTarget::typed(CrdtType::Register)))},
      {"remove typed map", set("a", remove(RemoveTarget::typed(CrdtType::Map)))},
      {"remove typed set", set("a", remove(RemoveTarget::typed(CrdtType::Set)))},
      {"remove untyped", set("a", remove(RemoveTarget::untyped()))},
      {"remove other", set("a", remove(RemoveTarget::other()))},
      {"untyped became other", set("e", remove(RemoveTarget::other()))},
      {"other became typed map", set("f", remove(RemoveTarget::typed(CrdtType::Map)))},
      {"attachment id byte", with_handle([](AttachmentHandle& h) { h.id[1] = 3; })},
      {"attachment id longer", with_handle([](AttachmentHandle& h) { h.id.push_back(0); })},
      {"attachment length", with_handle([](AttachmentHandle& h) { h.len = 8; })},
      {"attachment metadata absent", with_handle([](AttachmentHandle& h) { h.metadata.reset(); })},
      {"attachment metadata empty", with_handle([](AttachmentHandle& h) { h.metadata->clear(); })},
      {"attachment metadata value", with_handle([](AttachmentHandle& h) { (*h.metadata)["k"] = "w"; })},
      {"attachment metadata key", with_handle([](AttachmentHandle& h) { h.metadata = types::AttachmentMetadata{{"kk", "v"}}; })},
      {"nested key", set("c", nested(MapMutators{{"y", inc(1.5)}}))},
      {"nested amount", set("c", nested(MapMutators{{"x", inc(2.5)}}))},
      {"nested empty", set("c", nested(MapMutators{}))},
      {"counter set value", set("d", st_set(2))},
      {"counter set became increment", set("d", st_inc(-2))},
      {"counter increment value", set("g", st_inc(4))},
      {"set value text", set("h", set_value(Value("t")))},
      {"set value kind", set("h", set_value(Value::u64(3)))},
      {"u64 value vs settable counter", set("g", set_value(Value::u64(3)))},
      {"increment vs nested", set("c", inc(1.5))},
  };
  // Starting with the unchanged sample's digest makes a change that has no effect fail just like a
  // collision between two cases.
  std::set<std::uint64_t> seen{stable_hash_xxh3_64(sample())};
  for (const auto& c : cases) {
    // A new sample for every case keeps changes from adding up.
    MapMutators m = sample();
    c.change(m);
    EXPECT_TRUE(seen.insert(stable_hash_xxh3_64(m)).second) << c.name;
  }
}

TEST(RemoveTargetTest, Codes) {
  for (std::uint8_t code = 0; code <= 7; ++code) {
    auto t = RemoveTarget::from_code(code);
    // Stops the test here on a missing target, since the next line dereferences it. The code is
    // cast because a uint8_t would print as a character.
    ASSERT_TRUE(t) << int(code);
    EXPECT_EQ(t->code(), code);
  }
  EXPECT_EQ(RemoveTarget::from_code(2)->crdt_type(), CrdtType::Counter);
  EXPECT_EQ(RemoveTarget::from_code(6)->kind(), RemoveTarget::Kind::Untyped);
  EXPECT_EQ(RemoveTarget::from_code(7)->kind(), RemoveTarget::Kind::Other);
  EXPECT_FALSE(RemoveTarget::from_code(6)->crdt_type());
  // 8 is the first code past the known range.
  EXPECT_FALSE(RemoveTarget::from_code(8));
}

TEST(MutatorTest, CopiesAreDeep) {
  MapMutators a = sample();
  MapMutators b = a;
  // Nested maps are held by value, so this reaches only b's own copy. at() throws if "c" or "x" is
  // missing, where operator[] would add an entry and hide the mistake.
  std::get<mutators::MapUpdate>(b.at("c").v).fields.at("x") = inc(9);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::get<mutators::MapUpdate>(a.at("c").v).fields.at("x"), inc(1.5));
}

}  // namespace
}  // namespace zelto::zql_shared
