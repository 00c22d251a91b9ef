/*
 * Checks both selection rules on small maps built by hand, where entry dots and content dots are
 * set apart so that ties can be steered. The cases cover clear winners, ties, entries without
 * dots, removed entries and a map large enough to be searched. The last test drives the
 * accumulator directly and follows its candidates step by step.
 */
#include "crdt/read/select.h"

#include <gtest/gtest.h>

#include "crdt/crdt_test_util.h"
#include "crdt/map/map_test_util.h"
#include "crdt/read/materialise.h"
#include "crdt/read/path.h"

namespace zelto::crdt::select_test {
namespace {

using testing::dot;
using testing::reg;
using testing::with_dots;
using types::Value;

EmbeddedCrdt map_of(AWRWMap m) { return EmbeddedCrdt(std::move(m)); }
EmbeddedCrdt counter_at(const Dot& d, double amount) {
  Counter c;
  c.increment(d, amount);
  return EmbeddedCrdt(std::move(c));
}

// A key with a map variant and a register variant, whose entry dots and contents are chosen
// per case.
struct TieCase {
  const char* name;
  Dot map_entry_dot, reg_entry_dot;
  bool map_holds, reg_holds;  // whether each value's own content holds its entry dot
  CrdtType current, legacy;
};

// with_dots sets the entry dot apart from the content. A map that should not hold its dot is left
// empty, and such a register is written at dot(9, 1), which no case uses as an entry dot.
AWRWMap tie_map(const TieCase& c) {
  AWRWMap inner;
  // A nested register at the entry dot makes the map hold it.
  if (c.map_holds) inner.insert_variant("x", with_dots(reg(Value::u64(1), c.map_entry_dot), Dotset{c.map_entry_dot}));
  AWRWMap m;
  m.insert_variant("k", with_dots(map_of(std::move(inner)), Dotset{c.map_entry_dot}));
  m.insert_variant("k", with_dots(reg(Value("r"), c.reg_holds ? c.reg_entry_dot : dot(9, 1)), Dotset{c.reg_entry_dot}));
  return m;
}

TEST(SelectTest, CurrentAndLegacyRulesOverTwoVariants) {
  // In "tie, only register holds" both entry dots are (1, 7). The map is offered first and kept
  // unchecked; the register then holds the dot, so the map is erased and the legacy rule gives
  // Register. The current rule reaches Register by its higher type code instead.
  const TieCase cases[] = {
      {"newer map wins both", dot(1, 7), dot(1, 5), true, true, CrdtType::Map, CrdtType::Map},
      {"newer register wins both", dot(1, 5), dot(1, 7), true, true, CrdtType::Register, CrdtType::Register},
      {"tie, both hold", dot(1, 7), dot(1, 7), true, true, CrdtType::Register, CrdtType::Map},
      {"tie, neither holds", dot(1, 7), dot(1, 7), false, false, CrdtType::Register, CrdtType::Map},
      {"tie, only register holds", dot(1, 7), dot(1, 7), false, true, CrdtType::Register, CrdtType::Register},
      {"tie, only map holds", dot(1, 7), dot(1, 7), true, false, CrdtType::Register, CrdtType::Map},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AWRWMap m = tie_map(c);
    const EmbeddedCrdt* cur = get_most_recent_variant(m, "k");
    const EmbeddedCrdt* leg = get_legacy_latest_variant(m, "k");
    ASSERT_NE(cur, nullptr);
    ASSERT_NE(leg, nullptr);
    EXPECT_EQ(cur->crdt_type(), c.current);
    EXPECT_EQ(leg->crdt_type(), c.legacy);
    auto keys = legacy_latest_variant_for_keys(m);
    ASSERT_EQ(keys.size(), 1u);
    // This compares pointers, so both roads must land on the very same stored value and not merely
    // on equal ones.
    EXPECT_EQ(keys[0].second.finalize(), leg);
  }
}

// The contents have dots (1, 3) and (1, 4), but the entries are built without with_dots, and only
// entry dots are ranked. Counter wins the current rule because it has the highest code of the
// three.
TEST(SelectTest, EntriesWithoutDotsTieAtTheZeroDot) {
  AWRWMap m;
  m.insert_variant("k", AWRWMapEntry(map_of(AWRWMap{})));
  m.insert_variant("k", AWRWMapEntry(reg(Value::u64(1), dot(1, 3))));
  m.insert_variant("k", AWRWMapEntry(counter_at(dot(1, 4), 1)));
  EXPECT_EQ(get_most_recent_variant(m, "k")->crdt_type(), CrdtType::Counter);
  // Nothing holds the zero dot: every candidate stays and the lowest code is chosen.
  EXPECT_EQ(get_legacy_latest_variant(m, "k")->crdt_type(), CrdtType::Map);
}

TEST(SelectTest, RemovedVariantsAreNeverChosen) {
  AWRWMap m;
  AWRWMapEntry removed = AWRWMapEntry::removed(CrdtType::Register);
  // The removed entry gets a greater dot than the counter's (1, 2), so it would win if removed
  // entries took part.
  removed.dots = Dotset{dot(1, 9)};
  m.insert_variant("k", std::move(removed));
  m.insert_variant("k", with_dots(counter_at(dot(1, 2), 1), Dotset{dot(1, 2)}));
  EXPECT_EQ(get_most_recent_variant(m, "k")->crdt_type(), CrdtType::Counter);
  EXPECT_EQ(get_legacy_latest_variant(m, "k")->crdt_type(), CrdtType::Counter);
  EXPECT_EQ(get_variant(m, "k", CrdtType::Register), nullptr);
  EXPECT_NE(get_variant(m, "k", CrdtType::Counter), nullptr);

  AWRWMap gone;
  gone.insert_variant("g", AWRWMapEntry::removed(CrdtType::Map));
  EXPECT_EQ(get_most_recent_variant(gone, "g"), nullptr);
  EXPECT_EQ(get_legacy_latest_variant(gone, "g"), nullptr);
  EXPECT_TRUE(legacy_latest_variant_for_keys(gone).empty());
  EXPECT_EQ(untyped_inner_value(gone), Value::object());
  auto path = parse_path("g");
  // The map is moved from here, so this check has to come last.
  EXPECT_EQ(get(map_of(std::move(gone)), *path, true).error().kind(), ErrorKind::InvalidPointer);
}

TEST(SelectTest, LargeMapsSearchAndSmallMapsScanAlike) {
  // More than ten entries takes the binary-search road.
  AWRWMap m;
  for (int i = 0; i < 12; ++i) m.insert_variant("a" + std::to_string(i), AWRWMapEntry(reg(Value::u64(static_cast<std::uint64_t>(i)), dot(1, 1))));
  // This makes 13 entries under 12 keys. The register at "a5" has no entry dot, so the counter's
  // (2, 8) beats it under both rules.
  m.insert_variant("a5", with_dots(counter_at(dot(2, 8), 2), Dotset{dot(2, 8)}));
  EXPECT_EQ(get_most_recent_variant(m, "a5")->crdt_type(), CrdtType::Counter);
  EXPECT_EQ(get_legacy_latest_variant(m, "a5")->crdt_type(), CrdtType::Counter);
  // "a5" is a prefix of "a50", so a search that matched prefixes would wrongly find something.
  EXPECT_EQ(get_most_recent_variant(m, "a50"), nullptr);
  EXPECT_EQ(legacy_latest_variant_for_keys(m).size(), 12u);
}

TEST(SelectTest, LatestVariantsAccumulator) {
  // The holds state: undecided, then yes once a holder is seen; later non-holders are dropped.
  const Dot d = dot(1, 5);
  // The accumulator stores the addresses of these locals, so they must outlive it, and the checks
  // below can compare pointers.
  EmbeddedCrdt holder = reg(Value::u64(1), d);
  EmbeddedCrdt other = counter_at(dot(2, 1), 1);
  EmbeddedCrdt older = reg(Value::u64(2), dot(1, 1));

  LatestVariants acc;
  EXPECT_EQ(acc.finalize(), nullptr);
  acc.maybe_insert(d, other);
  acc.maybe_insert(d, holder);  // the non-holder is dropped
  EXPECT_EQ(acc.candidate_count(), 1u);
  acc.maybe_insert(d, other);   // still not a holder: not kept
  EXPECT_EQ(acc.candidate_count(), 1u);
  acc.maybe_insert(dot(1, 1), older);  // smaller dot: ignored
  EXPECT_EQ(acc.finalize(), &holder);
  // A non-holder is kept here because a lone candidate at a new greatest dot is accepted whatever
  // its content.
  acc.maybe_insert(dot(1, 6), other);  // greater dot: starts over
  EXPECT_EQ(acc.finalize(), &other);
  EXPECT_EQ(*acc.latest(), dot(1, 6));
}

}  // namespace
}  // namespace zelto::crdt::select_test
