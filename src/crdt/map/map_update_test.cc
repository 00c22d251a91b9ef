// Local updates of the add-wins/remove-wins map.
#include <gtest/gtest.h>

#include "crdt/map/awrw_map.h"
#include "crdt/map/map_test_util.h"

namespace zelto::crdt::map_update_test {
namespace {

using testing::actor;
using testing::Replica;
using types::Value;

// Dereferences without checks, so assert first that the entry exists and holds a live register.
const ValueRegister& reg_of(const AWRWMapEntry* e) { return *e->value_ptr()->if_register(); }

TEST(MapUpdate, RegisterWriteCreatesVariantAndIgnoresOlderWrites) {
  Replica a(1);
  ASSERT_TRUE(a.local(5, {set_register("k", Value("x"))}));
  const AWRWMapEntry* e = a.entry("k", CrdtType::Register);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->dots, Dotset(Dot(a.id, 5)));
  EXPECT_EQ(reg_of(e), ValueRegister(Value("x"), Dot(a.id, 5), false));

  // A write at a smaller dot is ignored and still succeeds.
  AWRWMapEntry copy = *e;
  // Updating a copy directly bypasses Replica::local, so the replica's map keeps its entry and its
  // summary stays at 5 while dot 3 is offered.
  ActorTracker tr(a.id, CRDTVersion::V6);
  ASSERT_TRUE(copy.update(Dot::zero(), Dot(a.id, 3), a.summary, EntryOp(EmbeddedOp{RegisterWrite{Value("old")}}), tr));
  EXPECT_EQ(reg_of(&copy).value, Value("x"));
  EXPECT_EQ(copy.dots, Dotset(Dot(a.id, 3)));  // the entry's dots always follow the write
}

TEST(MapUpdate, DifferentKindsUnderOneKeyAreSeparateVariants) {
  Replica a(1);
  ASSERT_TRUE(a.local(1, {set_register("k", Value(1))}));
  ASSERT_TRUE(a.local(2, {increment("k", 2.5)}));
  ASSERT_EQ(a.map().size(), 2u);
  // Variants of one key sit next to each other in type order, so these indexes hold whichever kind
  // is written first.
  EXPECT_EQ(a.map().values[0].second.crdt_type(), CrdtType::Register);
  EXPECT_EQ(a.map().values[1].second.crdt_type(), CrdtType::Counter);
  EXPECT_EQ(a.entry("k", CrdtType::Counter)->value_ptr()->if_counter()->counter_value(), 2.5);
}

TEST(MapUpdate, RemovalsOfMissingVariants) {
  Replica a(1);
  ASSERT_TRUE(a.local(1, {set_register("other", Value(1)), increment("k", 1)}));
  const AWRWMap before = a.map();
  // Add-wins removal of a missing key: nothing, no error.
  ASSERT_TRUE(a.local(2, {remove("missing", CrdtType::Register)}));
  // Only the map is compared, because local raises the summary to 2 before the update runs, even
  // when the operation changes nothing.
  EXPECT_EQ(a.map(), before);
  // Remove-wins with no live map, register, counter or attachment under the key: Noop (a
  // live set does not count).
  ASSERT_TRUE(a.local(3, {set_op("s", SetOp::add(Value(1)))}));
  const AWRWMap with_set = a.map();
  // In a remove-wins removal the type argument does not narrow the target: naming Set still looks
  // for the four base kinds and leaves the live set alone.
  auto r = a.local(4, {remove("s", CrdtType::Set, true)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Noop);
  // The refusal must leave no trace, so no tombstones for the base kinds may appear next to the
  // set.
  EXPECT_EQ(a.map(), with_set);
  auto r2 = a.local(5, {remove("missing", CrdtType::Map, true)});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), ErrorKind::Noop);
}

// A remove-wins removal that finds nothing does not cost the writes of the same update, before
// or after it, at the top level or inside a nested map that the update creates.
TEST(MapUpdate, NoopRemovalKeepsTheOtherWritesOfTheUpdate) {
  Replica a(1, CRDTVersion::V5);
  auto r = a.local(1, {remove("a_missing", CrdtType::Register, true), set_register("b", Value(2)),
                       update_map("n", {set_register("x", Value(3)), remove("y_missing", CrdtType::Register, true),
                                        set_register("z", Value(4))})});
  // The Noop comes back although the rest of the list ran. That differs from InvalidRegisterValue
  // in ErrorsStopTheListAndKeepEarlierOperations, which ends the list at the failing operation.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Noop);
  const AWRWMapEntry* b = a.map().find("b", CrdtType::Register);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->value_ptr()->if_register()->value, Value(2));
  // The nested map is new in this update and its own list contains a refused removal, yet the
  // entry must be kept, not discarded like a new entry whose write fails.
  const AWRWMapEntry* n = a.map().find("n", CrdtType::Map);
  ASSERT_NE(n, nullptr);
  const AWRWMap* inner = n->value_ptr()->if_map();
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner->find("x", CrdtType::Register), nullptr);
  EXPECT_NE(inner->find("z", CrdtType::Register), nullptr);
}

TEST(MapUpdate, RemoveWinsCoversTheFourBaseKindsWithTypedActors) {
  Replica a(1, CRDTVersion::V5);
  // The set shares the key so that the test can show where the removal stops.
  ASSERT_TRUE(a.local(1, {set_register("k", Value(1)), set_op("k", SetOp::add(Value(2)))}));
  ASSERT_TRUE(a.local(2, {remove("k", CrdtType::Register, true)}));
  auto [first, last] = a.map().key_range("k");
  // Only the register was live. The map, counter and attachment entries are created by the removal
  // just to carry their tombstones, which gives 4 + 1 = 5.
  ASSERT_EQ(last - first, 5u);  // map, register, counter, attachment, and the untouched set
  struct Row {
    CrdtType type;
    std::optional<SpecialActorDescriptor> descriptor;
  };
  // A map's removal dot uses the replica's plain actor, hence no descriptor; the other three kinds
  // each write under their own typed actor in V5.
  const Row rows[] = {{CrdtType::Map, std::nullopt},
                      {CrdtType::Register, SpecialActorDescriptor::RegisterType},
                      {CrdtType::Counter, SpecialActorDescriptor::CounterType},
                      {CrdtType::Attachment, SpecialActorDescriptor::AttachmentType}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(types::crdt_type_name(row.type)));
    const AWRWMapEntry* e = a.entry("k", row.type);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->is_pure_tombstone());
    ASSERT_TRUE(e->tombstone->remove_wins);
    ASSERT_EQ(e->tombstone->remove_wins->size(), 1u);
    // The size check above makes this dereference valid.
    const Dot& d = *e->tombstone->remove_wins->begin();
    EXPECT_EQ(d.counter, 2u);
    const ActorId expected = row.descriptor ? ActorId::from_siteid64_epoch64_special_descriptor(1, 1, row.descriptor)
                                            : a.id;
    EXPECT_EQ(d.actor, expected);
    EXPECT_FALSE(e->tombstone->add_wins);
  }
  const AWRWMapEntry* set = a.entry("k", CrdtType::Set);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->has_value());
  EXPECT_FALSE(set->tombstone);
}

TEST(MapUpdate, AddWinsRemovalThenRewriteStartsAboveTheRemoval) {
  Replica a(1);
  ASSERT_TRUE(a.local(1, {set_register("k", Value(1))}));
  ASSERT_TRUE(a.local(4, {remove("k", CrdtType::Register)}));
  const AWRWMapEntry* e = a.entry("k", CrdtType::Register);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->has_value());
  EXPECT_EQ(e->crdt_type(), CrdtType::Register);
  // The removal's dot is not an add dot: it empties the entry's dots and is held in the tombstone
  // instead.
  EXPECT_TRUE(e->dots.empty());
  ASSERT_TRUE(e->tombstone && e->tombstone->add_wins);
  EXPECT_EQ(e->tombstone->add_wins->dots(), Dotset(Dot(a.id, 4)));
  // This equality depends on local raising the summary to 4 before it updates the root, so the
  // update already sees the removal's own dot as covered.
  EXPECT_EQ(e->tombstone->add_wins->summary(), a.summary);
  EXPECT_EQ(e->tombstone_max_hlc(), std::optional<std::uint64_t>(4));

  // A settable counter re-created under a removed variant starts from the removal's dot.
  ASSERT_TRUE(a.local(5, {stcounter_op("c", StCounterOp::set(3))}));
  ASSERT_TRUE(a.local(6, {remove("c", CrdtType::StCounter)}));
  ASSERT_TRUE(a.local(7, {stcounter_op("c", StCounterOp::increment(2))}));
  const AWRWMapEntry* c = a.entry("c", CrdtType::StCounter);
  ASSERT_TRUE(c->has_value());
  // The increment at 7 creates a new counter whose base takes dot 6, the removal, not dot 7, the
  // write.
  EXPECT_EQ(c->value_ptr()->if_stcounter()->base.dot, Dot(a.id, 6));
  // The 3 set before the removal does not come back: the result is 0 + 2 = 2, not 3 + 2 = 5.
  EXPECT_EQ(c->value_ptr()->if_stcounter()->counter_value(), 2);
  EXPECT_TRUE(c->tombstone && c->tombstone->add_wins);  // kept
  EXPECT_EQ(c->tombstone_max_hlc(), std::nullopt);      // not a pure tombstone

  ASSERT_TRUE(a.local(8, {set_register("k", Value(2))}));
  // Looked up again because the changes since the first lookup may have moved the map's entries.
  e = a.entry("k", CrdtType::Register);
  ASSERT_TRUE(e->has_value());
  EXPECT_EQ(reg_of(e).value, Value(2));
  EXPECT_TRUE(e->tombstone && e->tombstone->add_wins);
}

TEST(MapUpdate, RemoveLatestPicksTheNewestVariant) {
  struct Row {
    const char* name;
    std::uint64_t register_at, map_at;
    CrdtType removed;
  };
  const Row rows[] = {
      {"map newer", 5, 7, CrdtType::Map},
      {"register newer", 7, 5, CrdtType::Register},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Replica a(1);
    std::vector<std::pair<std::uint64_t, MapFieldOp>> writes = {
        {row.register_at, set_register("k", Value(1))},
        {row.map_at, update_map("k", {set_register("x", Value(2))})}};
    // Sorting makes the counters rise from one local change to the next: the second row writes the
    // map at 5 and then the register at 7.
    std::sort(writes.begin(), writes.end(), [](auto& l, auto& r) { return l.first < r.first; });
    for (auto& [at, op] : writes) ASSERT_TRUE(a.local(at, {op}));
    ASSERT_TRUE(a.local(9, {remove_latest("k")}));
    for (CrdtType t : {CrdtType::Map, CrdtType::Register}) {
      // Both entries must still exist, since a removed variant stays as a tombstone. In the first
      // row the map's 7 beats the register's 5, so only the map loses its value.
      EXPECT_EQ(a.entry("k", t)->has_value(), t != row.removed) << types::crdt_type_name(t);
    }
  }
  // Equal entry dots: the higher type code goes.
  Replica b(2);
  // One change writes both variants, so both carry counter 3 and the type codes decide: 2 for the
  // counter is above 1 for the register.
  ASSERT_TRUE(b.local(3, {set_register("k", Value(1)), increment("k", 1)}));
  ASSERT_TRUE(b.local(4, {remove_latest("k")}));
  EXPECT_TRUE(b.entry("k", CrdtType::Register)->has_value());
  EXPECT_FALSE(b.entry("k", CrdtType::Counter)->has_value());
  // Remove all: every live variant.
  ASSERT_TRUE(b.local(5, {remove_all("k")}));
  EXPECT_FALSE(b.entry("k", CrdtType::Register)->has_value());
  // The counter was already removed at 4, so the register is the live variant that this removal at
  // 5 reaches.
  EXPECT_EQ(b.entry("k", CrdtType::Register)->tombstone->add_wins->dots(), Dotset(Dot(b.id, 5)));
}

TEST(MapUpdate, EntryUpdateWithAnotherKindFails) {
  AWRWMapEntry e(EmbeddedCrdt::new_for_type(CrdtType::Register, Dot::zero()));
  ActorTracker tr(actor(1), CRDTVersion::V6);
  const Dot d(actor(1), 9);
  auto r = e.update(Dot::zero(), d, Summary{{actor(1), 9}}, EntryOp(EmbeddedOp{CounterIncrement{1}}), tr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TypedObjectTypeMismatch);
  // The entry's own type code comes first (register, 1), then the operation's (counter, 2).
  EXPECT_EQ(r.error().type_mismatch(), std::make_pair(std::uint64_t{1}, std::uint64_t{2}));
  // The dots move to the new write even though it fails, while the value below stays at its bottom
  // state. A caller must not read changed dots as proof of a successful update.
  EXPECT_EQ(e.dots, Dotset(d));
  EXPECT_EQ(*e.value_ptr()->if_register(), ValueRegister::bottom(Dot::zero()));
}

TEST(MapUpdate, ErrorsStopTheListAndKeepEarlierOperations) {
  Replica a(1);
  // An object carrying this key is not accepted as a register value, which makes the middle write
  // of the list fail.
  Value attachment_like = Value::object({{"_zelto_internal_type_jkb12973t4b", Value(2)}});
  auto r = a.local(1, {set_register("a", Value(1)), set_register("b", attachment_like), set_register("c", Value(3))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRegisterValue);
  EXPECT_NE(a.entry("a", CrdtType::Register), nullptr);
  EXPECT_EQ(a.entry("b", CrdtType::Register), nullptr);  // a failed new entry is discarded
  EXPECT_EQ(a.entry("c", CrdtType::Register), nullptr);

  // An actor that already carries a typed descriptor cannot write registers in V5.
  Replica typed(2, CRDTVersion::V5);
  // The constructor takes only a site number, so the typed id has to be put in afterwards.
  typed.id = ActorId::from_siteid64_epoch64_special_descriptor(2, 1, SpecialActorDescriptor::RegisterType);
  auto r2 = typed.local(1, {set_register("k", Value(1))});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), ErrorKind::InvalidActorIdForUpdate);
}

TEST(MapUpdate, ContainsDotFindsTypedForms) {
  Replica a(1, CRDTVersion::V5);
  ASSERT_TRUE(a.local(3, {set_register("k", Value(1)), update_map("m", {increment("c", 1)})}));
  // Removing the absent "gone" with add-wins leaves no entry, so counter 4 can be found only
  // through the set.
  ASSERT_TRUE(a.local(4, {remove("gone", CrdtType::Map, false), set_op("s", SetOp::add(Value(1)))}));
  const AWRWMap& m = a.map();
  // The register was written under the RegisterType actor; the plain dot is found through its
  // typed form, also inside the nested map's counter.
  EXPECT_TRUE(m.contains_dot(Dot(a.id, 3)));
  EXPECT_TRUE(m.contains_dot(Dot(a.id, 4)));  // the set's add
  EXPECT_FALSE(m.contains_dot(Dot(a.id, 5)));
  // The counter matches but the actor does not; typed forms are matched only for the same
  // underlying actor.
  EXPECT_FALSE(m.contains_dot(Dot(actor(2), 3)));
  // An empty dotset yields no tombstone at all, and a filled one goes to the remove-wins side
  // only.
  EXPECT_EQ(Tombstone::from_dotset(Dotset()), std::nullopt);
  auto t = Tombstone::from_dotset(Dotset(Dot(a.id, 1)));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->remove_wins, Dotset(Dot(a.id, 1)));
  EXPECT_FALSE(t->add_wins);
}

TEST(MapUpdate, InsertVariantKeepsOrderAndReplaces) {
  AWRWMap m;
  const char* keys[] = {"b", "a", "ab", "", "b"};
  // The second "b" has the same key and type as the first and replaces it, so five inserts leave
  // four entries.
  for (const char* k : keys) m.insert_variant(k, AWRWMapEntry::removed(CrdtType::Counter));
  m.insert_variant("b", AWRWMapEntry::removed(CrdtType::Map));
  // This key must sort last, which needs bytes compared as unsigned; as a signed char it would be
  // negative and land before "a".
  m.insert_variant("\xff", AWRWMapEntry::removed(CrdtType::Map));
  std::vector<std::pair<std::string, CrdtType>> got;
  for (const auto& [k, e] : m.values) got.emplace_back(k, e.crdt_type());
  const std::vector<std::pair<std::string, CrdtType>> want = {
      {"", CrdtType::Counter}, {"a", CrdtType::Counter}, {"ab", CrdtType::Counter},
      {"b", CrdtType::Map},    {"b", CrdtType::Counter}, {"\xff", CrdtType::Map}};
  // Seven inserts give six entries. Comparing whole vectors checks the order as well: "b" holds
  // its map before its counter although the map was inserted later.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zelto::crdt::map_update_test
