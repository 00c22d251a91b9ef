// Merges, tombstones and diffs of the add-wins/remove-wins map: the concurrent add-wins and
// remove-wins scenarios as a fixed table, then single rules.
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crdt/map/awrw_map.h"
#include "crdt/map/map_test_util.h"

namespace zelto::crdt::map_merge_test {
namespace {

using testing::actor;
using testing::Replica;
using types::Value;

// These ids must match Replica(1) and Replica(2) below: a write by replica index 1 at counter 5 is
// expected as Dot(B, 5).
const ActorId A = actor(1);
const ActorId B = actor(2);

// One struct serves both kinds of step, and the runner reads counter and ops only for Local and to
// only for Sync. The two helpers below fill it by position, so a change in field order must be
// carried over to them.
struct Step {
  enum Kind { Local, Sync } kind;
  int replica;  // Local: who writes; Sync: the sender
  std::uint64_t counter = 0;
  std::vector<MapFieldOp> ops;
  // Index of the receiving replica for Sync; stays 0 and unread for Local.
  int to = 0;
};
Step local(int r, std::uint64_t counter, std::vector<MapFieldOp> ops) { return Step{Step::Local, r, counter, std::move(ops)}; }
// Builds only a description of an exchange. The exchange itself is done by testing::sync, which
// the runner calls with its qualifier because this helper has the same short name.
Step sync(int from, int to) { return Step{Step::Sync, from, 0, {}, to}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // Checked on every replica after the steps and a final exchange both ways.
  std::function<void(const Replica&)> check;
};

// A: replica 0, B: replica 1. Both start from A's write of k at counter 1, synced to B.
std::vector<Step> shared_start(std::vector<MapFieldOp> ops) { return {local(0, 1, std::move(ops)), sync(0, 1)}; }

// Appends b after a, and that order is the order of execution: the shared start has to run before
// the concurrent steps, or the removal would have nothing seen to remove.
std::vector<Step> concat(std::vector<Step> a, std::vector<Step> b) {
  for (auto& s : b) a.push_back(std::move(s));
  return a;
}

// Each scenario makes its two concurrent changes before any sync between them, so neither writer
// has seen the other. Counters decide what is earlier or later: with a removal at 3, a write at 2
// is the earlier one and a write at 5 the later one.
TEST(MapMerge, ConcurrentRemovalScenarios) {
  const Scenario scenarios[] = {
      {"add-wins removal, later concurrent write survives it",
       concat(shared_start({set_register("k", Value("a"))}),
              {local(0, 3, {remove("k", CrdtType::Register)}), local(1, 5, {set_register("k", Value("b"))}), sync(0, 1),
               sync(1, 0)}),
       [](const Replica& r) {
         const AWRWMapEntry* e = r.entry("k", CrdtType::Register);
         ASSERT_NE(e, nullptr);
         // A's first write (A, 1) is gone, since B's write at 5 replaced it and the removal covers
         // it too. Only the write the removal had not seen is left.
         EXPECT_EQ(e->dots, Dotset(Dot(B, 5)));
         ASSERT_TRUE(e->tombstone && e->tombstone->add_wins);
         EXPECT_FALSE(e->tombstone->remove_wins);
         // The tombstone stays beside the live value. Its dots name the removal itself, (A, 3),
         // while its summary is what the remover had seen: A up to 3 and nothing of B, which is
         // why (B, 5) is not covered.
         EXPECT_EQ(e->tombstone->add_wins->dots(), Dotset(Dot(A, 3)));
         EXPECT_EQ(e->tombstone->add_wins->summary(), (Summary{{A, 3}}));
         ASSERT_TRUE(e->has_value());
         EXPECT_EQ(*e->value_ptr()->if_register(), ValueRegister(Value("b"), Dot(B, 5)));
       }},
      {"add-wins removal takes an earlier concurrent write of a register, entry and all",
       concat(shared_start({set_register("k", Value("a"))}),
              {local(1, 2, {set_register("k", Value("b"))}), local(0, 3, {remove("k", CrdtType::Register)}), sync(0, 1),
               sync(1, 0)}),
       [](const Replica& r) {
         const AWRWMapEntry* e = r.entry("k", CrdtType::Register);
         ASSERT_NE(e, nullptr);
         // The removal had not seen B's write at 2 either, yet the register goes: for a register
         // the concurrent write must also be later than the removal, and 2 is below 3. The
         // scenario before this one has 5 against 3 and keeps the value.
         EXPECT_TRUE(e->is_pure_tombstone());
         EXPECT_EQ(e->tombstone->add_wins->dots(), Dotset(Dot(A, 3)));
       }},
      {"add-wins removal of a counter keeps an earlier concurrent increment",
       concat(shared_start({increment("c", 1)}),
              {local(1, 2, {increment("c", 5)}), local(0, 3, {remove("c", CrdtType::Counter)}), sync(0, 1), sync(1, 0)}),
       [](const Replica& r) {
         const AWRWMapEntry* e = r.entry("c", CrdtType::Counter);
         ASSERT_NE(e, nullptr);
         // Same counters as the register case above, 2 against 3, but an increment is kept
         // whenever the remover had not seen it. The seen increment (A, 1) is dropped, so (B, 2)
         // is the only dot.
         EXPECT_EQ(e->dots, Dotset(Dot(B, 2)));
         ASSERT_TRUE(e->has_value());
       }},
      {"remove-wins removal beats a later concurrent write",
       concat(shared_start({set_register("k", Value("a"))}),
              {local(0, 3, {remove("k", CrdtType::Register, true)}), local(1, 5, {set_register("k", Value("b"))}),
               sync(0, 1), sync(1, 0)}),
       [](const Replica& r) {
         const AWRWMapEntry* e = r.entry("k", CrdtType::Register);
         ASSERT_NE(e, nullptr);
         // Counter 5 is above 3 and still loses: against a remove-wins removal a concurrent write
         // does not survive by being later.
         EXPECT_TRUE(e->is_pure_tombstone());
         EXPECT_EQ(e->tombstone->remove_wins, Dotset(Dot(A, 3)));
         // The removal named only the Register variant of k, and k never held another type here,
         // yet these variants of the key get pure tombstones as well.
         for (CrdtType t : {CrdtType::Map, CrdtType::Counter, CrdtType::Attachment}) {
           ASSERT_NE(r.entry("k", t), nullptr);
           EXPECT_TRUE(r.entry("k", t)->is_pure_tombstone());
         }
       }},
      {"both remove with remove-wins: one pure tombstone with both dots",
       concat(shared_start({set_register("k", Value("a"))}),
              {local(0, 3, {remove("k", CrdtType::Register, true)}), local(1, 4, {remove("k", CrdtType::Register, true)}),
               sync(0, 1), sync(1, 0)}),
       [](const Replica& r) {
         const AWRWMapEntry* e = r.entry("k", CrdtType::Register);
         ASSERT_NE(e, nullptr);
         EXPECT_TRUE(e->is_pure_tombstone());
         // Neither side had seen the other's removal, so the merge keeps both dots instead of
         // choosing one.
         EXPECT_EQ(e->tombstone->remove_wins, (Dotset{Dot(A, 3), Dot(B, 4)}));
         EXPECT_FALSE(e->tombstone->add_wins);
       }},
      {"add-wins removal of a map keeps a concurrent nested write, drops what the remover saw",
       concat(shared_start({update_map("m", {set_register("x", Value(1))})}),
              {local(0, 3, {remove("m", CrdtType::Map)}), local(1, 5, {update_map("m", {set_register("y", Value(2))})}),
               sync(0, 1), sync(1, 0)}),
       [](const Replica& r) {
         const AWRWMapEntry* e = r.entry("m", CrdtType::Map);
         ASSERT_NE(e, nullptr);
         ASSERT_TRUE(e->has_value());
         const AWRWMap& inner = *e->value_ptr()->if_map();
         // The removal of m reaches into the map. Its summary covers x, written at (A, 1), so that
         // entry vanishes altogether; y, written at (B, 5), is outside the summary and keeps m
         // alive.
         EXPECT_EQ(inner.find("x", CrdtType::Register), nullptr);
         ASSERT_NE(inner.find("y", CrdtType::Register), nullptr);
         EXPECT_EQ(inner.find("y", CrdtType::Register)->value_ptr()->if_register()->value, Value(2));
       }},
      {"remove-wins removal of a map beats a concurrent nested write",
       concat(shared_start({update_map("m", {set_register("x", Value(1))})}),
              {local(0, 3, {remove("m", CrdtType::Map, true)}), local(1, 5, {update_map("m", {set_register("y", Value(2))})}),
               sync(1, 0), sync(0, 1)}),
       [](const Replica& r) {
         const AWRWMapEntry* e = r.entry("m", CrdtType::Map);
         ASSERT_NE(e, nullptr);
         // Here B's write travels to A first, so A merges it into an entry already removed, and B
         // receives the removal afterwards. The outcome does not depend on that order.
         EXPECT_TRUE(e->is_pure_tombstone());
       }},
      {"add-wins removal of a counter keeps only increments the remover had not seen",
       concat(shared_start({increment("c", 1)}),
              {local(0, 3, {remove("c", CrdtType::Counter)}), local(1, 5, {increment("c", 2)}), sync(0, 1), sync(1, 0)}),
       [](const Replica& r) {
         const AWRWMapEntry* e = r.entry("c", CrdtType::Counter);
         ASSERT_NE(e, nullptr);
         ASSERT_TRUE(e->has_value());
         // The remover had seen the increment of 1 at (A, 1) but not the 2 at (B, 5), so the total
         // is 2 and not 3.
         EXPECT_EQ(e->value_ptr()->if_counter()->counter_value(), 2.0);
       }},
      {"add-wins removal of a set keeps the concurrent add",
       concat(shared_start({set_op("s", SetOp::add(Value(1)))}),
              {local(0, 3, {remove("s", CrdtType::Set)}), local(1, 5, {set_op("s", SetOp::add(Value(2)))}), sync(1, 0),
               sync(0, 1)}),
       [](const Replica& r) {
         const AWRWMapEntry* e = r.entry("s", CrdtType::Set);
         ASSERT_NE(e, nullptr);
         ASSERT_TRUE(e->has_value());
         // Element 1 was added at (A, 1), which the remover had seen; element 2 came at (B, 5) and
         // is the only one left.
         EXPECT_EQ(e->value_ptr()->if_set()->untyped_inner_value(), Value(Value::Array{Value(2)}));
       }},
      {"a write after seeing an add-wins removal re-creates the value above it",
       concat(shared_start({set_register("k", Value("a"))}),
              {local(0, 3, {remove("k", CrdtType::Register)}), sync(0, 1), local(1, 5, {set_register("k", Value("c"))}),
               sync(1, 0)}),
       [](const Replica& r) {
         const AWRWMapEntry* e = r.entry("k", CrdtType::Register);
         // This write is not concurrent: B received the removal at 3 before writing at 5. An
         // add-wins removal does not block writes made after it.
         ASSERT_TRUE(e && e->has_value());
         EXPECT_EQ(e->value_ptr()->if_register()->value, Value("c"));
         EXPECT_EQ(e->dots, Dotset(Dot(B, 5)));
       }},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Fresh replicas for each scenario, since counters and summaries would otherwise carry over.
    // Index 0 is actor A and index 1 is actor B, as the steps assume.
    std::vector<Replica> rs = {Replica(1), Replica(2)};
    for (const Step& step : s.steps) {
      if (step.kind == Step::Local) {
        // A failed ASSERT here leaves the whole test, so the remaining scenarios do not run. An
        // ASSERT inside a check leaves only that lambda, and the loop goes on.
        ASSERT_TRUE(rs[step.replica].local(step.counter, step.ops));
      } else {
        ASSERT_TRUE(testing::sync(rs[step.replica], rs[step.to]));
      }
    }
    // Exchanging both ways gives each replica the other's changes whichever sync came last in the
    // steps; the equality checks below need that.
    ASSERT_TRUE(testing::sync(rs[0], rs[1]));
    ASSERT_TRUE(testing::sync(rs[1], rs[0]));
    EXPECT_EQ(rs[0].summary, rs[1].summary);
    // Convergence: replicas that have seen the same changes must hold the same state, tombstones
    // included.
    EXPECT_EQ(rs[0].root, rs[1].root) << rs[0].root << "\n" << rs[1].root;
    for (const Replica& r : rs) {
      SCOPED_TRACE(r.id.debug());
      s.check(r);
    }
  }
}

TEST(MapMerge, RemoveWinsSidesOfTheEntryMerge) {
  // B's write that has not seen A's remove-wins removal: on A it is discarded without change;
  // on B the entry becomes A's pure tombstone.
  Replica a(1), b(2);
  ASSERT_TRUE(a.local(1, {set_register("k", Value("a"))}));
  ASSERT_TRUE(testing::sync(a, b));
  ASSERT_TRUE(a.local(3, {remove("k", CrdtType::Register, true)}));
  ASSERT_TRUE(b.local(5, {set_register("k", Value("b"))}));

  // Works on copies, so that both replicas keep their state: the second half still needs A's own
  // entry as the source of the diff and as the expected result.
  AWRWMapEntry a_entry = *a.entry("k", CrdtType::Register);
  const AWRWMapEntry a_before = a_entry;
  // The arguments are the receiver's summary, the diff made against that summary, the sender's
  // summary, and the add-wins removal inherited from an enclosing map, empty here. The result is
  // first success or error, then a flag for whether the entry changed.
  auto r = a_entry.apply_diff(a.summary, *b.entry("k", CrdtType::Register)->aw_diff(a.summary), b.summary,
                              AddWinsTombstone());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(a_entry, a_before);

  AWRWMapEntry b_entry = *b.entry("k", CrdtType::Register);
  // The diff can be dereferenced because B's summary lacks (A, 3); for an entry the peer has
  // completely seen, aw_diff gives nothing.
  r = b_entry.apply_diff(b.summary, *a.entry("k", CrdtType::Register)->aw_diff(b.summary), a.summary,
                         AddWinsTombstone());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(b_entry, *a.entry("k", CrdtType::Register));
}

TEST(MapMerge, SeenDiffsAndEmptyEntries) {
  Replica a(1), b(2);
  ASSERT_TRUE(a.local(1, {set_register("k", Value(1)), increment("c", 1)}));
  // Against an empty summary nothing counts as seen, so the diff carries the whole state.
  const auto diff = a.root.aw_diff(Summary());
  ASSERT_TRUE(testing::deliver(b, testing::Message{diff, a.summary}));
  const AWRWMapEntry after_first = b.root;
  // The same diff again: every entry is completely seen.
  auto again = testing::deliver(b, testing::Message{diff, a.summary});
  ASSERT_TRUE(again);
  // Success with false: a repeated delivery is not an error, it just reports no change.
  EXPECT_FALSE(*again);
  EXPECT_EQ(b.root, after_first);

  // An entry with neither dots nor tombstone disappears at the next merge into its map.
  AWRWMap m = a.map();
  m.insert_variant("bare", AWRWMapEntry(EmbeddedCrdt::new_for_type(CrdtType::Register, Dot::zero())));
  // Merging an empty map with our own summary brings in nothing new, yet it still goes over our
  // entries. Dropping the bare one counts as a change, hence true.
  auto r = m.apply_diff(a.summary, AWRWMap(), a.summary, AddWinsTombstone());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(m, a.map());
}

// Their entries may come in any order, and a crafted diff can repeat a variant (a repeat right
// after its first merges into it): the map comes out as merging the entries one at a time would
// make it, sorted. Their entries fall between ours, onto ours and beside ours (another type).
TEST(MapMerge, OrderOfTheirEntriesDoesNotMatter) {
  Replica a(1), b(2);
  // Two digits keep the order of the keys as strings equal to the order of the numbers; without
  // the padding k10 would sort before k2.
  auto k = [](int i) { return fmt::format("k{:02}", i); };
  std::vector<MapFieldOp> ours_ops, their_ops;
  // Ours take the even keys k00 to k10, six entries. Values are negated so that at k06 our -6 can
  // be told from their 6.
  for (int i = 0; i < 12; i += 2) ours_ops.push_back(set_register(k(i), Value(-i)));
  for (int i = 1; i < 12; i += 2) their_ops.push_back(set_register(k(i), Value(i)));
  their_ops.push_back(set_register(k(6), Value(6)));
  // Same key as one of our registers but another type, so it becomes a second variant of k04
  // rather than a conflict.
  their_ops.push_back(increment(k(4), 1));
  ASSERT_TRUE(b.local(1, std::move(ours_ops)));
  ASSERT_TRUE(a.local(2, std::move(their_ops)));
  const AWRWMap diff = a.map().aw_diff(b.summary);
  // Six odd keys, the register k06 and the counter k04.
  ASSERT_EQ(diff.size(), 8u);

  AWRWMap expected = b.map();
  // Builds the reference result one entry at a time. b.summary stays as it was before the first
  // merge; if it moved up to A's, the remaining entries would count as seen and be skipped.
  for (const AWRWMap::Pair& p : diff.values) {
    AWRWMap one;
    one.values.push_back(p);
    ASSERT_TRUE(expected.apply_diff(b.summary, std::move(one), a.summary, AddWinsTombstone()));
  }
  // Our 6 plus their 8, less one because k06 merges into our entry.
  ASSERT_EQ(expected.size(), 13u);

  using Entries = std::vector<AWRWMap::Pair>;
  // The positions rely on the diff being in key order: k01, k03, k04, k05, k06 and so on. Index 0
  // is then a key we lack and index 4 is k06, which we have. Adding or removing keys above can
  // shift these and quietly make a row test something else than its name says.
  const std::pair<const char*, std::function<void(Entries&)>> orders[] = {
      {"as sent", [](Entries&) {}},
      {"reversed", [](Entries& v) { std::reverse(v.begin(), v.end()); }},
      {"rotated", [](Entries& v) { std::rotate(v.begin(), v.begin() + 5, v.end()); }},
      {"a new entry twice", [](Entries& v) { v.insert(v.begin() + 1, AWRWMap::Pair(v[0])); }},
      {"an entry onto ours twice", [](Entries& v) { v.insert(v.begin() + 5, AWRWMap::Pair(v[4])); }},
  };
  for (const auto& [name, reorder] : orders) {
    SCOPED_TRACE(name);
    // Each order starts from new copies, because the merge takes their entries by move and changes
    // ours in place.
    AWRWMap theirs = diff;
    reorder(theirs.values);
    AWRWMap ours = b.map();
    auto r = ours.apply_diff(b.summary, std::move(theirs), a.summary, AddWinsTombstone());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(ours, expected);
  }
}

TEST(MapMerge, DiffForms) {
  Replica a(1);
  // Three changes at counters 1, 2 and 3, so a summary can fall between them: {A: 1} covers k and
  // m but not c, f, st or s.
  ASSERT_TRUE(a.local(1, {set_register("k", Value("v")), update_map("m", {set_register("x", Value(1))})}));
  ASSERT_TRUE(a.local(2, {increment("c", 1), set_attachment("f", types::AttachmentHandle{{1, 2}, 3, {}})}));
  ASSERT_TRUE(a.local(3, {stcounter_op("st", StCounterOp::increment(4)), set_op("s", SetOp::add(Value(1)))}));

  // Against a summary that has seen only the first change, the first change's entries are left
  // out of the map diff altogether.
  const Summary seen_first{{A, 1}};
  AWRWMap d = a.map().aw_diff(seen_first);
  EXPECT_EQ(d.find("k", CrdtType::Register), nullptr);
  EXPECT_EQ(d.find("m", CrdtType::Map), nullptr);
  EXPECT_NE(d.find("c", CrdtType::Counter), nullptr);

  // Values whose writes the peer has seen, inside entries it has not completely seen: a
  // register becomes a bottom placeholder at the same dot, a map diff is always a map, a
  // counter diff can be nothing (the entry then carries no value), a settable counter always
  // carries its base.
  const Summary seen_all = a.summary;
  const Dot d1(A, 1);
  EmbeddedCrdt reg = *a.entry("k", CrdtType::Register)->value_ptr();
  // The placeholder keeps the dot (A, 1) without the value "v", which the peer already has.
  EXPECT_EQ(*reg.aw_diff(seen_all), EmbeddedCrdt(ValueRegister::bottom(d1)));
  EXPECT_EQ(*reg.aw_diff(Summary()), reg);
  EmbeddedCrdt att = *a.entry("f", CrdtType::Attachment)->value_ptr();
  EXPECT_EQ(*att.aw_diff(seen_all), EmbeddedCrdt(AttachmentRegister::bottom(Dot(A, 2))));
  EXPECT_EQ(*a.entry("m", CrdtType::Map)->value_ptr()->aw_diff(seen_all), EmbeddedCrdt(AWRWMap()));
  // Nothing at all, unlike the map just above, whose diff is an empty map.
  EXPECT_EQ(a.entry("c", CrdtType::Counter)->value_ptr()->aw_diff(seen_all), std::nullopt);
  auto st = a.entry("st", CrdtType::StCounter)->value_ptr()->aw_diff(seen_all);
  ASSERT_TRUE(st && st->if_stcounter());
  EXPECT_EQ(st->if_stcounter()->base, a.entry("st", CrdtType::StCounter)->value_ptr()->if_stcounter()->base);
  // The increment of 4 at (A, 3) is already seen and left out, so only the base travels.
  EXPECT_TRUE(st->if_stcounter()->counter.empty());

  // An entry the peer has not completely seen (its tombstone) but whose counter it has.
  AWRWMapEntry c = *a.entry("c", CrdtType::Counter);
  // B's removal at 7 is outside seen_all, which knows only A. That alone keeps the entry from
  // being completely seen, although its own dot (A, 2) is.
  c.tombstone = Tombstone{Dotset(Dot(B, 7)), std::nullopt};
  auto cd = c.aw_diff(seen_all);
  ASSERT_TRUE(cd);
  EXPECT_FALSE(cd->has_value());
  // The type must survive without a value, since entries are matched by key and type on the
  // receiving side.
  EXPECT_EQ(cd->crdt_type(), CrdtType::Counter);
  EXPECT_EQ(cd->dots, c.dots);
  EXPECT_EQ(cd->tombstone, c.tombstone);
  // With both the live dot (A, 2) and the tombstone dot (B, 7) covered there is nothing left to
  // send.
  EXPECT_EQ(c.aw_diff(Summary{{A, 2}, {B, 7}}), std::nullopt);

  // The older diff form: nothing, or the whole entry with its whole value.
  const AWRWMapEntry& k = *a.entry("k", CrdtType::Register);
  EXPECT_EQ(k.retro_diff(seen_all), std::nullopt);
  // A summary that knows only B says nothing about (A, 1), so the entry goes out whole.
  EXPECT_EQ(k.retro_diff(Summary{{B, 1}}), k);
  // k, m, c and f are covered by {A: 2}, but st and s at 3 are not. One unseen part is enough to
  // send the whole root, seen entries included.
  EXPECT_EQ(a.root.retro_diff(Summary{{A, 2}}), a.root);
}

TEST(MapMerge, TombstoneMergesTable) {
  const ActorId C = actor(3);
  struct Row {
    const char* name;
    Tombstone ours;
    // What our side has seen; their dots inside it are not taken in.
    Summary ours_seen;
    Tombstone theirs;
    // What their side has seen. One of our remove-wins dots that lies inside it but is missing
    // from their tombstone was dropped there, so it is dropped here too.
    Summary theirs_seen;
    // Add-wins removal passed down from an enclosing map. Dots are tested against its summary, not
    // against its own dots.
    AddWinsTombstone inherited;
    Tombstone want;
    // Expected return value. It can be true with the same dots, when only the summary grows, as
    // where {A: 3} becomes {A: 3, C: 2}.
    bool changed;
  };
  auto rw = [](std::initializer_list<Dot> d) { return Tombstone{Dotset(d), std::nullopt}; };
  // The dots are the removals themselves and the summary is what they cover. The summary lives
  // only as long as a dot remains: once (A, 3) is covered by an inherited {A: 5}, both go.
  auto aw = [](std::initializer_list<Dot> d, Summary s) { return Tombstone{std::nullopt, AddWinsTombstone(Dotset(d), s)}; };
  // The third row shows both filters at work. Of their dots (B, 4), (C, 5) and (A, 6), the first
  // is in our summary {B: 4}, the second is in the inherited summary {C: 5}, and only (A, 6) is
  // added.
  const Row rows[] = {
      {"remove-wins: keep ours they have not seen, add theirs", rw({Dot(A, 3)}), Summary{{A, 3}}, rw({Dot(B, 4)}),
       Summary{{B, 4}}, {}, rw({Dot(A, 3), Dot(B, 4)}), true},
      {"remove-wins: drop ours they saw and no longer have", rw({Dot(A, 3)}), Summary{{A, 3}}, rw({Dot(B, 4)}),
       Summary{{A, 3}, {B, 4}}, {}, rw({Dot(B, 4)}), true},
      {"remove-wins: only theirs, filtered by our summary and the inherited removal",
       Tombstone{}, Summary{{B, 4}}, rw({Dot(B, 4), Dot(C, 5), Dot(A, 6)}), Summary{},
       AddWinsTombstone(Dotset(Dot(C, 9)), Summary{{C, 5}}), rw({Dot(A, 6)}), true},
      {"remove-wins: the inherited removal empties ours", rw({Dot(A, 3)}), Summary{{A, 3}}, Tombstone{}, Summary{},
       AddWinsTombstone(Dotset(Dot(C, 9)), Summary{{A, 3}}), Tombstone{}, true},
      {"add-wins: both, summaries join while dots remain", aw({Dot(A, 3)}, Summary{{A, 3}}), Summary{{A, 3}},
       aw({Dot(B, 4)}, Summary{{B, 4}, {C, 1}}), Summary{{B, 4}}, {},
       aw({Dot(A, 3), Dot(B, 4)}, Summary{{A, 3}, {B, 4}, {C, 1}}), true},
      {"add-wins: only theirs, seen dots dropped, their summary kept", Tombstone{}, Summary{{A, 3}},
       aw({Dot(A, 3), Dot(B, 4)}, Summary{{B, 4}}), Summary{}, {}, aw({Dot(B, 4)}, Summary{{B, 4}}), true},
      {"add-wins: only theirs, all seen: nothing", Tombstone{}, Summary{{B, 4}}, aw({Dot(B, 4)}, Summary{{B, 4}}),
       Summary{}, {}, Tombstone{}, false},
      {"add-wins: only ours, inherited summary joins in", aw({Dot(A, 3)}, Summary{{A, 3}}), Summary{{A, 3}},
       Tombstone{}, Summary{}, AddWinsTombstone(Dotset(Dot(C, 9)), Summary{{C, 2}}),
       aw({Dot(A, 3)}, Summary{{A, 3}, {C, 2}}), true},
      {"add-wins: the inherited removal covers ours: dropped with its summary", aw({Dot(A, 3)}, Summary{{A, 3}}),
       Summary{{A, 3}}, Tombstone{}, Summary{}, AddWinsTombstone(Dotset(Dot(C, 9)), Summary{{A, 5}}), Tombstone{},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tombstone t = row.ours;
    // The merge edits t in place and consumes their tombstone, so both are copied from the
    // constant row.
    const bool changed = t.apply_diff(row.ours_seen, Tombstone(row.theirs), row.theirs_seen, row.inherited);
    EXPECT_EQ(t, row.want) << t.debug();
    EXPECT_EQ(changed, row.changed);
  }
}

TEST(MapMerge, CraftedTombstoneThatWouldEmptyALiveCounterIsAnError) {
  // A diff whose entry has a live dot but whose counter increments its own add-wins removal
  // covers: states built by local updates and merges never look like this.
  AWRWMapEntry theirs = AWRWMapEntry::removed(CrdtType::Counter);
  // The live dot (C, 7), not covered by the removal, keeps the entry from being a plain tombstone,
  // so a value is expected to remain after the merge.
  theirs.dots = Dotset(Dot(actor(3), 7));
  // The summary reaches B up to 5, exactly the dot of the counter's only increment. Applying the
  // removal leaves a live entry with an empty counter.
  theirs.tombstone = Tombstone{std::nullopt, AddWinsTombstone(Dotset(Dot(A, 9)), Summary{{B, 5}})};
  Counter c;
  c.increment(Dot(B, 5), 2.0);
  theirs.value = EmbeddedCrdt(c);
  AWRWMap diff;
  diff.insert_variant("c", std::move(theirs));

  AWRWMap ours;
  // Our summary is empty, so nothing is skipped as already seen and the merge gets as far as the
  // conflict.
  auto r = ours.apply_diff(Summary(), std::move(diff), Summary{{A, 9}, {B, 5}, {actor(3), 7}}, AddWinsTombstone());
  ASSERT_FALSE(r);
  // The contradiction comes back as an error value to the caller instead of an empty counter
  // stored under a live dot.
  EXPECT_EQ(r.error().kind(), ErrorKind::EmptyCRDT);
}

TEST(MapMerge, ValuesOfDifferentKindsDoNotMix) {
  // Entries are matched by type, so this takes a value that changed kind under its entry; the
  // merge keeps ours rather than end the process.
  EmbeddedCrdt ours(ValueRegister(Value(1), Dot(A, 1)));
  const EmbeddedCrdt before = ours;
  // The mismatch is reported as success without change, so a caller cannot tell it from a diff
  // that was already seen.
  auto r = ours.apply_diff(Summary{{A, 1}}, EmbeddedCrdt(Counter()), Summary(), AddWinsTombstone());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(ours, before);
}

TEST(MapMerge, TombstoneMaxHlc) {
  AWRWMapEntry e = AWRWMapEntry::removed(CrdtType::Map);
  EXPECT_EQ(e.tombstone_max_hlc(), std::nullopt);  // no tombstone: live
  e.tombstone = Tombstone{Dotset(Dot(A, 4)), AddWinsTombstone(Dotset(Dot(B, 2)), Summary{{A, 1}, {B, 9}})};
  // The maximum is taken over the remove-wins dot 4, the add-wins dot 2 and the add-wins summary
  // {A: 1, B: 9}. The 9 comes from the summary, so looking at dots alone would give 4.
  EXPECT_EQ(e.tombstone_max_hlc(), std::optional<std::uint64_t>(9));
  e.dots = Dotset(Dot(A, 20));
  // Any live dot means no tombstone time, even though the tombstone is still attached.
  EXPECT_EQ(e.tombstone_max_hlc(), std::nullopt);
}

}  // namespace
}  // namespace zelto::crdt::map_merge_test
