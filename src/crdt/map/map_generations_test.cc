/*
 * Checks the conversions between the current map and its legacy v4 and large forms, in both
 * directions. The example tests build small maps by hand, run one converter and compare either a
 * flattened list of the resulting entries or the error kind, in some cases with the logged message
 * as well. Under the RapidCheck macro, random maps are sent through a form and back and must come
 * out equal. The converters consume their argument, so a test that compares against its source
 * afterwards hands over a copy. Large views only borrow from their map, so they are copied into
 * owned records before being read back.
 */
#include "crdt/map/map_generations.h"

#include <gtest/gtest.h>

#include "crdt/crdt_test_util.h"
#include "crdt/map/map_test_util.h"
#include "crdt/read/materialise.h"
#include "crdt/read/select.h"
#include "logging/test_sink.h"

namespace zelto::crdt::map_generations_test {
namespace {

using testing::actor;
using testing::dot;
using testing::reg;
using testing::with_dots;
using types::Value;
using v4::ReprType;

// A current tombstone lists its remove-wins part first and its add-wins part second, the reverse
// of large::Tombstone, so brace initialisers cannot be carried over from one to the other.
Tombstone rw(Dotset d) { return Tombstone{std::move(d), std::nullopt}; }

// d holds the key's live dots and t its removal dots. Passing nullopt leaves v empty, which is how
// a v4 key without any value looks.
v4::MapEntry<v4::Repr> v4_entry(Dotset d, Dotset t, std::optional<v4::Repr> repr) {
  v4::MapEntry<v4::Repr> e{std::move(d), std::move(t), std::nullopt};
  if (repr) e.v = Box<v4::Repr>(std::move(*repr));
  return e;
}
v4::MapEntry<v4::ReprDiff> v4_diff_entry(Dotset d, Dotset t, std::optional<v4::ReprDiff> diff) {
  v4::MapEntry<v4::ReprDiff> e{std::move(d), std::move(t), std::nullopt};
  if (diff) e.v = Box<v4::ReprDiff>(std::move(*diff));
  return e;
}

// The entries of a map as (key, type, has value, dots, tombstone) for compact comparisons.
struct Shape {
  std::string key;
  CrdtType type;
  // False for a removed entry, which still has a type, dots and perhaps a tombstone.
  bool has_value;
  Dotset dots;
  std::optional<Tombstone> tombstone;
  friend bool operator==(const Shape&, const Shape&) = default;
};
// Keeps the order of m.values, so comparing two lists also checks that the entries are sorted by
// key and then by type code.
std::vector<Shape> shape(const AWRWMap& m) {
  std::vector<Shape> out;
  for (const auto& [k, e] : m.values) {
    // The tombstone is copied out of its box so that the defaulted comparison of Shape works on
    // plain values.
    out.push_back(Shape{k, e.crdt_type(), e.has_value(), e.dots,
                        e.tombstone ? std::optional<Tombstone>(*e.tombstone) : std::nullopt});
  }
  return out;
}

// Covers the four combinations that matter for a document key: several variants, removal dots
// alone, a value together with removal dots, and live dots with neither.
TEST(MapGenerationsTest, V4DocumentMapsBecomeOneEntryPerVariant) {
  const Dotset a5{dot(1, 5)};
  const Dotset b3{dot(2, 3)};
  v4::Repr two;  // a register and a map variant, whatever its type says
  two.d = dot(1, 5);
  two.v = ReprType::Counter;
  two.variants.emplace_back(ValueRegister(Value(1), dot(1, 5)));
  two.variants.emplace_back(v4::RWMap<v4::Repr>{});
  v4::Repr reg_only;
  reg_only.d = dot(1, 4);
  reg_only.variants.emplace_back(ValueRegister(Value("r"), dot(1, 4)));

  v4::RWMap<v4::Repr> src;
  src.emplace("both", v4_entry(a5, {}, two));
  src.emplace("gone", v4_entry({}, b3, std::nullopt));
  // One register variant plus removal dots gives three entries: the register with its value, and a
  // removed map and counter beside it. The three share the dots {(1,5)} and the tombstone {(2,3)}.
  src.emplace("kept", v4_entry(a5, b3, reg_only));
  // Live dots without a value or a removal carry nothing a current entry could be typed by, so
  // this key is expected to vanish: the list below has no entry for it.
  src.emplace("nothing", v4_entry(a5, {}, std::nullopt));
  AWRWMap out;
  ASSERT_TRUE(rw_map_entry_to_awrwmap_entry(out, std::move(src)).has_value());
  // Within a key the map sorts before the register and the register before the counter. The two
  // entries of "both" therefore come out map first, although the register variant was added first.
  const std::vector<Shape> want = {
      {"both", CrdtType::Map, true, a5, std::nullopt},
      {"both", CrdtType::Register, true, a5, std::nullopt},
      {"gone", CrdtType::Map, false, {}, rw(b3)},
      {"gone", CrdtType::Register, false, {}, rw(b3)},
      {"gone", CrdtType::Counter, false, {}, rw(b3)},
      {"kept", CrdtType::Map, false, a5, rw(b3)},
      {"kept", CrdtType::Register, true, a5, rw(b3)},
      {"kept", CrdtType::Counter, false, a5, rw(b3)},
  };
  EXPECT_EQ(shape(out), want);
  // The register keeps the dot of its own write, (1,4), while the entry around it carries the
  // key's dots, {(1,5)}. The two must not be mixed up in the conversion.
  EXPECT_EQ(*get_variant(out, "kept", CrdtType::Register)->if_register(), ValueRegister(Value("r"), dot(1, 4)));
}

// Diffs differ from documents in that a removed key also gets an attachment placeholder, so "gone"
// yields four entries here against three in the document test.
TEST(MapGenerationsTest, V4DiffMapsAddAttachmentPlaceholders) {
  const Dotset b3{dot(2, 3)};
  v4::RWMap<v4::ReprDiff> src;
  src.emplace("gone", v4_diff_entry({}, b3, std::nullopt));
  v4::ReprDiff parts;
  // The parts below were written at (1,7), (1,8) and (1,9), but the entries made from them are
  // expected to carry the key's dots, {(1,9)}, and not the dot of their own part.
  parts.d = dot(1, 9);
  parts.v = ReprType::Counter;
  parts.p = ValueRegister(Value(1), dot(1, 7));
  Counter c;
  c.increment(dot(1, 9), 2);
  parts.c = c;
  parts.A = AttachmentRegister(types::AttachmentHandle{}, dot(1, 8));
  parts.o = v4::RWMap<v4::ReprDiff>{};
  src.emplace("parts", v4_diff_entry(Dotset{dot(1, 9)}, {}, parts));
  AWRWMap out;
  ASSERT_TRUE(rw_map_entry_diff_to_awrwmap_entry_diff(out, std::move(src)).has_value());
  std::vector<Shape> got = shape(out);
  // Four placeholders for "gone" and four valued entries for "parts". This must stop the test on
  // failure, since the loop indexes up to got[7].
  ASSERT_EQ(got.size(), 8u);
  // Type codes 0 to 3 are map, register, counter and attachment, so i serves both as the position
  // within a key and as the expected type.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i], (Shape{"gone", static_cast<CrdtType>(i), false, {}, rw(b3)}));
    EXPECT_EQ(got[4 + i], (Shape{"parts", static_cast<CrdtType>(i), true, Dotset{dot(1, 9)}, std::nullopt}));
  }
}

TEST(MapGenerationsTest, ReceivedArraysAreRefusedNotFatal) {
  // A diff with an array change, nested one level down.
  v4::ReprDiff with_array;
  with_array.d = dot(1, 1);
  with_array.v = ReprType::Array;
  // An array part that is present but empty is already enough for the refusal.
  with_array.a.emplace();
  v4::ReprDiff root_diff;
  root_diff.d = dot(1, 1);
  root_diff.v = ReprType::Object;
  root_diff.o.emplace();
  // The root itself is a valid map, so the error has to travel up from the nested conversion to
  // the caller.
  root_diff.o->emplace("arr", v4_diff_entry(Dotset{dot(1, 1)}, {}, with_array));

  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  auto r = awrw_entry_from_v4_diff(v4_diff_entry(Dotset{dot(1, 1)}, {}, root_diff));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRepr);
  // Asserted rather than expected, because back() on an empty vector is undefined.
  ASSERT_FALSE(sink->events().empty());
  EXPECT_EQ(sink->events().back().message, "There should be no rga");

  // A document map still holding an array variant.
  v4::Repr repr;
  repr.d = dot(1, 1);
  repr.v = ReprType::Array;
  // In a document the array arrives as a variant alternative instead of a separate part, so this
  // takes the other converter through its own refusal.
  repr.variants.emplace_back(v4::Rga{});
  v4::RWMap<v4::Repr> doc;
  doc.emplace("arr", v4_entry(Dotset{dot(1, 1)}, {}, repr));
  AWRWMap out;
  auto d = rw_map_entry_to_awrwmap_entry(out, std::move(doc));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), ErrorKind::InvalidRepr);
}

// Runs document roots through a table of representation types and available variants, then repeats
// the main rules for diff roots.
TEST(MapGenerationsTest, LegacyRoots) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  struct Case {
    const char* name;
    ReprType type;
    bool with_map, with_register;
    std::optional<CrdtType> want;  // none: InvalidRepr
    // Null for the cases that convert, so it may be read only in the error branch.
    const char* warning;
  };
  const Case cases[] = {
      {"map root", ReprType::Object, true, true, CrdtType::Map, nullptr},
      {"register root", ReprType::Primitive, true, true, CrdtType::Register, nullptr},
      {"counter root", ReprType::Counter, true, true, std::nullopt,
       "CRDT RW root -> AWRW root: Invalid root repr. Wanted primitive or map, got Counter"},
      {"tombstone root", ReprType::Tombstone, true, true, std::nullopt,
       "CRDT RW root -> AWRW root: Invalid root repr. Wanted primitive or map, got Tombstone"},
      {"map root without map", ReprType::Object, false, true, std::nullopt,
       "Root Repr variant indicated a map, value MUST be a map"},
      {"register root without register", ReprType::Primitive, true, false, std::nullopt,
       "Root Repr variant indicated a register, value MUST be a register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v4::Repr repr;
    repr.d = dot(1, 2);
    repr.v = c.type;
    // The register goes in before the map, so a conversion that took the first variant instead of
    // the one named by the type would fail the "map root" case.
    if (c.with_register) repr.variants.emplace_back(ValueRegister(Value(7), dot(1, 2)));
    if (c.with_map) repr.variants.emplace_back(v4::RWMap<v4::Repr>{});
    auto r = awrw_entry_from_v4(v4_entry(Dotset{dot(1, 2)}, Dotset{dot(2, 1)}, repr));
    if (!c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRepr);
      // One sink serves the whole table and back() is the newest event. The expected warnings all
      // differ, so a message left over from an earlier case cannot satisfy a later one.
      EXPECT_EQ(sink->events().back().message, c.warning);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->crdt_type(), *c.want);
    EXPECT_EQ(r->dots, Dotset{dot(1, 2)});
    EXPECT_EQ(*r->tombstone, rw(Dotset{dot(2, 1)}));
  }
  // With no representation there is no type to go by, and the root falls back to a map without
  // value. The empty removal dots must give no tombstone at all, not an empty one.
  auto empty = awrw_entry_from_v4(v4_entry({}, {}, std::nullopt));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(empty->crdt_type(), CrdtType::Map);
  EXPECT_FALSE(empty->tombstone);

  // The same rules for diff roots.
  v4::ReprDiff counter_root;
  counter_root.d = dot(1, 1);
  counter_root.v = ReprType::Counter;
  auto bad = awrw_entry_from_v4_diff(v4_diff_entry({}, {}, counter_root));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(sink->events().back().message,
            "CRDT RW diff root -> AWRW diff root: Invalid diff root Repr. Wanted primitive or map, got Counter");
  v4::ReprDiff reg_root;
  reg_root.d = dot(1, 1);
  reg_root.v = ReprType::Primitive;
  reg_root.p = ValueRegister(Value(1), dot(1, 1));
  auto good = awrw_entry_from_v4_diff(v4_diff_entry({}, {}, reg_root));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->crdt_type(), CrdtType::Register);
}

TEST(MapGenerationsTest, RootEntryToV4RootDiff) {
  AWRWMap inner;
  inner.insert_variant("x", with_dots(reg(Value(1), dot(1, 4)), Dotset{dot(1, 4)}));
  AWRWMapEntry root(EmbeddedCrdt(std::move(inner)));
  root.dots = Dotset{dot(1, 4)};
  // The removal has both parts: (3,1) is remove-wins and (2,2) add-wins. Only (3,1) may show up in
  // t below.
  root.tombstone = Tombstone{Dotset{dot(3, 1)}, AddWinsTombstone(Dotset{dot(2, 2)}, Summary{{actor(2), 2}})};
  auto r = v4_diff_from_awrw_entry(std::move(root));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->d, Dotset{dot(1, 4)});
  EXPECT_EQ(r->t, Dotset{dot(3, 1)});
  ASSERT_TRUE(r->v);
  EXPECT_EQ((*r->v)->v, ReprType::Object);
  // The diff's own d is a single dot, the newest of the entry's dots, whereas r->d is the whole
  // set.
  EXPECT_EQ((*r->v)->d, dot(1, 4));
  ASSERT_TRUE((*r->v)->o);
  EXPECT_EQ((*r->v)->o->size(), 1u);
  EXPECT_FALSE((*r->v)->p);

  AWRWMapEntry no_value = AWRWMapEntry::removed(CrdtType::Map);
  no_value.dots = Dotset{dot(1, 1)};
  auto nv = v4_diff_from_awrw_entry(std::move(no_value));
  ASSERT_TRUE(nv.has_value());
  // A root without value still converts. The empty v says that there is no content to send, which
  // differs from a map part that is present but empty.
  EXPECT_FALSE(nv->v);

  // A counter root has no v4 form.
  auto bad = v4_diff_from_awrw_entry(AWRWMapEntry(EmbeddedCrdt(Counter{})));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::UnsupportedDiffTargetVersion);
}

// Each key exercises one step of choosing the v4 type: the value holding the key's newest dot, the
// lowest code on a tie, the lowest present type when no value holds that dot, and no type when
// nothing has a value.
TEST(MapGenerationsTest, CurrentMapDiffToV4) {
  AWRWMap m;
  m.insert_variant("k", with_dots(reg(Value(1), dot(1, 7)), Dotset{dot(1, 7)}));
  Counter c;
  c.increment(dot(1, 9), 3);
  m.insert_variant("k", with_dots(EmbeddedCrdt(std::move(c)), Dotset{dot(1, 9)}));
  // Both values hold the key dot: the lowest code wins.
  m.insert_variant("tie", with_dots(reg(Value(2), dot(1, 3)), Dotset{dot(1, 3)}));
  AWRWMap nested;
  nested.insert_variant("n", with_dots(reg(Value(3), dot(1, 3)), Dotset{dot(1, 3)}));
  m.insert_variant("tie", with_dots(EmbeddedCrdt(std::move(nested)), Dotset{dot(1, 3)}));
  // No value holds the key dot: the lowest present type, a removed map.
  AWRWMapEntry removed_map = AWRWMapEntry::removed(CrdtType::Map);
  // The key's dots join to {(1,1), (2,5)}, of which (2,5) is the newest. It belongs to this
  // removed entry and not to the register, so no value can claim the type.
  removed_map.dots = Dotset{dot(2, 5)};
  m.insert_variant("low", std::move(removed_map));
  m.insert_variant("low", with_dots(reg(Value(4), dot(1, 1)), Dotset{dot(1, 1)}));
  // Only a removed entry.
  AWRWMapEntry gone = AWRWMapEntry::removed(CrdtType::Register);
  gone.tombstone = rw(Dotset{dot(2, 6)});
  gone.dots = Dotset{dot(1, 2)};
  m.insert_variant("gone", std::move(gone));

  v4::RWMap<v4::ReprDiff> out;
  ASSERT_TRUE(diff_to_rw_map_diff(out, std::move(m)).has_value());
  ASSERT_EQ(out.size(), 4u);
  const auto& k = out.at("k");
  EXPECT_EQ(k.d, Dotset{dot(1, 9)});  // the union keeps each actor's newest dot
  ASSERT_TRUE(k.v);
  // The counter holds the newest dot (1,9) and so types the diff. The register, written at (1,7),
  // loses the type but still travels as part p.
  EXPECT_EQ((*k.v)->v, ReprType::Counter);
  EXPECT_EQ((*k.v)->d, dot(1, 9));
  EXPECT_TRUE((*k.v)->p && (*k.v)->c);
  // Both variants hold (1,3), and the map's code 0 is below the register's 1, although the
  // register was inserted first.
  EXPECT_EQ((*out.at("tie").v)->v, ReprType::Object);
  EXPECT_EQ((*out.at("low").v)->v, ReprType::Object);
  EXPECT_EQ(out.at("low").d, (Dotset{dot(1, 1), dot(2, 5)}));
  const auto& g = out.at("gone");
  // Without a value in any variant there is no diff to type, yet the dots and the removal must
  // still be sent, or the peer would not learn that the key was removed.
  EXPECT_FALSE(g.v);
  EXPECT_EQ(g.d, Dotset{dot(1, 2)});
  EXPECT_EQ(g.t, Dotset{dot(2, 6)});
}

TEST(MapGenerationsTest, KindsWithoutAV4FormAreErrors) {
  AWRWMap with_set;
  with_set.insert_variant("s", with_dots(EmbeddedCrdt(AWSet{}), Dotset{dot(1, 1)}));
  AWRWMap with_st;
  with_st.insert_variant("s", with_dots(EmbeddedCrdt(StCounter{}), Dotset{dot(1, 1)}));
  AWRWMap removed_set_only;  // no value at all: nothing needs a v4 type
  AWRWMapEntry gone = AWRWMapEntry::removed(CrdtType::Set);
  gone.dots = Dotset{dot(1, 1)};
  removed_set_only.insert_variant("s", gone);
  AWRWMap removed_set_lowest;  // a removed settable counter would become the v4 type
  // The key's newest dot, (1,5), sits on this removed entry, and the set beside it has a value but
  // no dots. The lowest present type is then the settable counter, which v4 cannot name.
  AWRWMapEntry gone_st = AWRWMapEntry::removed(CrdtType::StCounter);
  gone_st.dots = Dotset{dot(1, 5)};
  removed_set_lowest.insert_variant("s", gone_st);
  removed_set_lowest.insert_variant("s", AWRWMapEntry(EmbeddedCrdt(AWSet{})));

  // Shared by the four calls, so it may hold leftovers from one to the next. Only the results are
  // checked, never its contents.
  v4::RWMap<v4::ReprDiff> out;
  EXPECT_EQ(diff_to_rw_map_diff(out, AWRWMap(with_set)).error().kind(), ErrorKind::UnsupportedDiffTargetVersion);
  EXPECT_EQ(diff_to_rw_map_diff(out, AWRWMap(with_st)).error().kind(), ErrorKind::UnsupportedDiffTargetVersion);
  EXPECT_TRUE(diff_to_rw_map_diff(out, AWRWMap(removed_set_only)).has_value());
  EXPECT_FALSE(diff_to_rw_map_diff(out, AWRWMap(removed_set_lowest)).has_value());
}

// An owned large map copied from its view, as a reader of the large form would produce it.
large::AWRWMap own(const large::AWRWMapRef& v);
// Follows the borrowed pointers and copies what they point to, so the map behind the view must
// still be alive and unchanged while this runs.
large::AWRWMapEntry own(const large::AWRWMapEntryRef& e) {
  large::AWRWMapEntry out;
  out.dots = *e.dots;
  if (e.tombstone) {
    large::Tombstone t;
    if (e.tombstone->add_wins) t.add_wins = large::AddWinsTombstone{*e.tombstone->add_wins->dots, *e.tombstone->add_wins->tombstone};
    // The view marks an absent remove-wins part with a null pointer, the owned form with an empty
    // optional.
    if (e.tombstone->remove_wins) t.remove_wins = *e.tombstone->remove_wins;
    out.tombstone = t;
  }
  if (e.value) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Box<large::AWRWMapRef>>) {
            // A nested map is itself a view, so it is copied by recursion; the other alternatives
            // are plain pointers to current values.
            out.value = large::EmbeddedCrdt(Box<large::AWRWMap>(own(*v)));
          } else if constexpr (std::is_same_v<T, const AttachmentRegister*>) {
            // Attachments and settable counters are boxed in the owned variant, unlike counters,
            // registers and sets, which it holds directly and which fall through to the last
            // branch.
            out.value = large::EmbeddedCrdt(Box<AttachmentRegister>(*v));
          } else if constexpr (std::is_same_v<T, const StCounter*>) {
            out.value = large::EmbeddedCrdt(Box<StCounter>(*v));
          } else {
            out.value = large::EmbeddedCrdt(*v);
          }
        },
        *e.value);
  }
  return out;
}
large::AWRWMap own(const large::AWRWMapRef& v) {
  large::AWRWMap out;
  // The view's names are string_views into the source map, so they become strings of their own
  // here.
  for (const auto& [k, e] : v.values) out.values.emplace_back(large::MapKey{std::string(k.name), k.kind}, own(e));
  return out;
}

// Feeds in records as an outside writer might leave them: an entry with nothing in it, a repeated
// key and a tombstone whose parts are empty.
TEST(MapGenerationsTest, LargeForm) {
  large::AWRWMap lm;
  large::AWRWMapEntry x;
  // With no value to tell its type, this entry can take it only from the record key, and it must
  // become a removed counter.
  lm.values.emplace_back(large::MapKey{"x", CrdtType::Counter}, x);
  large::AWRWMapEntry y;
  y.dots = Dotset{dot(1, 1)};
  y.value = large::EmbeddedCrdt(ValueRegister(Value(1), dot(1, 1)));
  lm.values.emplace_back(large::MapKey{"y", CrdtType::Register}, y);
  y.value = large::EmbeddedCrdt(ValueRegister(Value(2), dot(1, 2)));
  lm.values.emplace_back(large::MapKey{"y", CrdtType::Register}, y);  // the later one stands
  large::AWRWMapEntry z;
  z.tombstone = large::Tombstone{large::AddWinsTombstone{}, Dotset{}};  // empty parts from outside
  lm.values.emplace_back(large::MapKey{"z", CrdtType::Map}, z);
  AWRWMap m = awrw_map_from_large(std::move(lm));
  // Four records went in; the two for ("y", Register) count as one.
  ASSERT_EQ(m.values.size(), 3u);
  EXPECT_EQ(m.values[0].first, "x");
  EXPECT_EQ(m.values[0].second, AWRWMapEntry::removed(CrdtType::Counter));
  EXPECT_EQ(get_variant(m, "y", CrdtType::Register)->if_register()->value, Value(2));
  // Both parts of the tombstone were empty, so the tombstone itself must go. An empty one left in
  // place would make this entry unequal to the same entry without a tombstone.
  EXPECT_FALSE(m.values[2].second.tombstone);

  EXPECT_EQ(large::kind_name(CrdtType::Map), "AWRWMap");
  EXPECT_EQ(large::kind_from_name("StCounter"), CrdtType::StCounter);
  // Records use the names of the large form, so the map is "AWRWMap" and the plain word "Map" is
  // unknown. An unknown name gives nullopt, not a default kind.
  EXPECT_EQ(large::kind_from_name("Map"), std::nullopt);
}

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK
// Random current maps of every kind and tombstone shape, nested up to `depth`.
rc::Gen<AWRWMap> gen_map(int depth);
// Recurses through gen_map and gen_entry. Each nested map lowers depth by one, and at zero only
// leaf values are drawn, so gen_map(2) gives at most three levels of maps, counting the outermost.
rc::Gen<EmbeddedCrdt> gen_value(int depth) {
  using namespace rc;
  auto registers = gen::map(gen::pair(testing::gen_dot(), gen::inRange<int>(-5, 5)),
                   [](const std::pair<Dot, int>& p) { return EmbeddedCrdt(ValueRegister(Value(p.second), p.first)); });
  auto counters = gen::map(gen::container<std::vector<std::pair<Dot, int>>>(gen::pair(testing::gen_dot(), gen::inRange<int>(-5, 5))),
                   [](const std::vector<std::pair<Dot, int>>& incs) {
                     Counter c;
                     for (const auto& [d, n] : incs) c.increment(d, n);
                     return EmbeddedCrdt(std::move(c));
                   });
  auto stcounters =
      gen::map(testing::gen_dot(), [](const Dot& d) { return EmbeddedCrdt(StCounter(I64Register(3, d), {})); });
  auto sets = gen::map(gen::container<std::vector<int>>(gen::inRange<int>(0, 4)),
                   [](const std::vector<int>& members) {
                     AWSet s;
                     for (int v : members) s.members.emplace(types::ValueOrd{Value(v)}, Dotset{testing::dot(1, 1)});
                     return EmbeddedCrdt(std::move(s));
                   });
  if (depth <= 0) return gen::weightedOneOf<EmbeddedCrdt>({{3, registers}, {2, counters}, {1, stcounters}, {1, sets}});
  auto maps = gen::map(gen_map(depth - 1), [](AWRWMap m) { return EmbeddedCrdt(std::move(m)); });
  // A nested map has weight 1 out of 8, which keeps most trees small.
  return gen::weightedOneOf<EmbeddedCrdt>({{3, registers}, {2, counters}, {1, stcounters}, {1, sets}, {1, maps}});
}

rc::Gen<AWRWMapEntry> gen_entry(int depth) {
  using namespace rc;
  return gen::apply(
      [](rc::Maybe<EmbeddedCrdt> v, std::vector<Dot> dots, std::vector<Dot> rw_dots, std::vector<Dot> aw_dots,
         Summary aw_seen, int removed_type) {
        // inRange excludes its upper bound, so the removed type runs over the codes 0 to 5.
        AWRWMapEntry e = v ? AWRWMapEntry(std::move(*v)) : AWRWMapEntry::removed(static_cast<CrdtType>(removed_type));
        // The random dots come in no particular order, so they cannot be handed over as an ordered
        // set.
        e.dots = Dotset::from_unordered(dots);
        Tombstone t;
        // Empty parts are left out because reading the large form drops them. An entry generated
        // with an empty part would come back without it and fail the round trip for no real
        // difference.
        if (!rw_dots.empty()) t.remove_wins = Dotset::from_unordered(rw_dots);
        if (!aw_dots.empty()) t.add_wins = AddWinsTombstone(Dotset::from_unordered(aw_dots), std::move(aw_seen));
        if (!t.empty()) e.tombstone = std::move(t);
        return e;
      },
      gen::maybe(gen_value(depth)), gen::container<std::vector<Dot>>(testing::gen_dot()),
      gen::container<std::vector<Dot>>(testing::gen_dot()), gen::container<std::vector<Dot>>(testing::gen_dot()),
      testing::gen_summary(), gen::inRange<int>(0, 6));
}

rc::Gen<AWRWMap> gen_map(int depth) {
  using namespace rc;
  // With only three names to draw from, keys with several types under one name come up often.
  return gen::map(gen::container<std::vector<std::pair<std::string, AWRWMapEntry>>>(
                      gen::pair(gen::element<std::string>("a", "b", "c"), gen_entry(depth))),
                  [](std::vector<std::pair<std::string, AWRWMapEntry>> pairs) {
                    AWRWMap m;
                    // Entries go in through insert_variant instead of being appended, because the
                    // map relies on its values being sorted by key and type.
                    for (auto& [k, e] : pairs) m.insert_variant(k, std::move(e));
                    return m;
                  });
}

TEST(MapGenerationsTest, LargeViewRoundTrip) {
  testing::check_property([] {
    const AWRWMap m = *gen_map(2);
    // The view borrows from m and the owned copy is what gets consumed, so m is still intact for
    // the comparison.
    RC_ASSERT(awrw_map_from_large(own(large_view(m))) == m);
  }, 60, 12);
}

// Maps that the v4 generation expresses exactly: one valued variant per key of the four base
// kinds, one live dot, no tombstone. They survive the trip to a v4 diff and back.
rc::Gen<AWRWMap> gen_v4_map(int depth) {
  using namespace rc;
  // Settable counters and sets are not drawn here, since their conversion to v4 is an error.
  auto registers = gen::map(gen::pair(testing::gen_dot(), gen::inRange<int>(-5, 5)), [](const std::pair<Dot, int>& p) {
    return EmbeddedCrdt(ValueRegister(Value(p.second), p.first));
  });
  auto counters = gen::map(gen::container<std::vector<std::pair<Dot, int>>>(gen::pair(testing::gen_dot(), gen::inRange<int>(-5, 5))),
                           [](const std::vector<std::pair<Dot, int>>& incs) {
                             Counter c;
                             for (const auto& [d, n] : incs) c.increment(d, n);
                             return EmbeddedCrdt(std::move(c));
                           });
  auto attachments = gen::map(gen::pair(testing::gen_dot(), gen::inRange<std::uint64_t>(0, 9)),
                              [](const std::pair<Dot, std::uint64_t>& p) {
                                types::AttachmentHandle h;
                                h.len = p.second;
                                return EmbeddedCrdt(AttachmentRegister(h, p.first));
                              });
  Gen<EmbeddedCrdt> value = gen::oneOf(registers, counters, attachments);
  if (depth > 0) {
    // Maps join the choice only while depth is above zero, which ends the recursion.
    value = gen::oneOf(registers, counters, attachments,
                       gen::map(gen_v4_map(depth - 1), [](AWRWMap m) { return EmbeddedCrdt(std::move(m)); }));
  }
  // The std::map allows one variant per key. Two variants with dots (1,7) and (1,9) would share
  // one v4 entry with the union {(1,9)}, and both would come back with that dot, unequal to the
  // source.
  return gen::map(gen::container<std::map<std::string, std::pair<EmbeddedCrdt, Dot>>>(
                      gen::element<std::string>("a", "b", "c", "d"), gen::pair(value, testing::gen_dot())),
                  [](std::map<std::string, std::pair<EmbeddedCrdt, Dot>> kv) {
                    AWRWMap m;
                    // No tombstone is set: removal dots would bring back removed entries of the
                    // other base kinds, so a single register would return as four entries.
                    for (auto& [k, p] : kv) m.insert_variant(k, with_dots(std::move(p.first), Dotset{p.second}));
                    return m;
                  });
}

TEST(MapGenerationsTest, V4DiffRoundTrip) {
  testing::check_property([] {
    const AWRWMap m = *gen_v4_map(2);
    v4::RWMap<v4::ReprDiff> v4map;
    // Converts a copy, because the call consumes its argument and m is needed for the final
    // comparison.
    RC_ASSERT(diff_to_rw_map_diff(v4map, AWRWMap(m)).has_value());
    AWRWMap back;
    RC_ASSERT(rw_map_entry_diff_to_awrwmap_entry_diff(back, std::move(v4map)).has_value());
    RC_ASSERT(back == m);
  }, 100, 20);
}
#endif

}  // namespace
}  // namespace zelto::crdt::map_generations_test
