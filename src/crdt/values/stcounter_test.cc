/*
 * Tests a counter made of a base register, holding a value and a dot, plus increments kept per
 * actor as a counter and an amount. Hand-built states go through local updates, merges, tombstones
 * and diffs, and are mostly compared whole, so a leftover increment or a wrong base dot fails a
 * test even when the total happens to match. The record tests pin the exact CBOR and JSON forms
 * and the decoders' error texts. Where RapidCheck is available, a property test drives several
 * replicas through random operations and deliveries and requires them to end equal, down to their
 * encoded bytes.
 */
#include "crdt/values/stcounter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "crdt/causal/actor_tracker.h"
#include "crdt/causal/summary.h"
#include "crdt/crdt_test_util.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/value/value_test_util.h"

#if __has_include(<rapidcheck.h>)
#include <rapidcheck.h>
#define ZELTO_HAVE_RAPIDCHECK 1
#endif

namespace zelto::crdt::stcounter_test {
namespace {

using test_support::hex;
using test_support::unhex;

// The site ids rise at the same epoch; the tie between equal counters in MergeTable relies on B's
// bytes being greater than A's.
const ActorId A = ActorId::from_siteid64_epoch64(1, 1);
const ActorId B = ActorId::from_siteid64_epoch64(2, 1);
const ActorId C = ActorId::from_siteid64_epoch64(3, 1);
const ActorId R = ActorId::from_siteid64_epoch64(9, 1);  // a remover

using Elems = std::map<ActorId, std::pair<std::uint64_t, std::int64_t>>;

// Builds a state directly instead of through update(), so a test can start from any mix of base
// and increments. An element {B, {12, 2}} means that B's latest increment has dot (B, 12) and that
// B contributes 2.
StCounter make(std::int64_t value, Dot dot, const Elems& elems = {}) {
  CausalCounter<std::int64_t>::Elements e;
  for (const auto& [actor, te] : elems) e.emplace(actor, CounterElement<std::int64_t>{te.first, te.second});
  return StCounter(I64Register(value, dot, false), CausalCounter<std::int64_t>(std::move(e)));
}

// Builds a summary of the dots seen per actor: {{A, 10}} covers A's dots up to and including 10.
Summary sum(std::initializer_list<std::pair<const ActorId, std::uint64_t>> entries) { return Summary(entries); }

// A tombstone as the map hands it down.
struct Tomb {
  // Dots of the removals themselves. A default Tomb{} has none, and with its empty summary it
  // stands for no removal in force.
  Dotset d;
  // What the remover had seen: a base or increment covered here was known to it and can be removed
  // whatever its age.
  Summary s;
  const Dotset& dots() const { return d; }
  const Summary& summary() const { return s; }
};

// Passes a zero base dot and an empty document summary, so the outcome depends only on the
// counter, the change's dot and the operation.
std::expected<void, Error> op(StCounter& c, const Dot& dot, StCounterOp o, ActorTracker& tr) {
  return c.update(Dot::zero(), dot, Summary(), o, tr);
}

// ---- Local updates ------------------------------------------------------------------------------

TEST(StCounterTest, SetsOpenEpochsAndIncrementsCountFromThem) {
  ActorTracker tr(A);
  StCounter c(Dot::zero());
  ASSERT_TRUE(op(c, Dot(A, 10), StCounterOp::set(10), tr));
  ASSERT_TRUE(op(c, Dot(A, 11), StCounterOp::increment(1), tr));
  ASSERT_TRUE(op(c, Dot(A, 12), StCounterOp::increment(2), tr));
  // 10 + 1 + 2. Both increments belong to A and so share one element, which now stands at counter
  // 12.
  EXPECT_EQ(c.counter_value(), 13);
  // The set had already moved the base off the zero dot, so the increments did not need the
  // initial base dot.
  EXPECT_FALSE(tr.initial_base_dot_used());

  // A set that is not newer than the base is ignored, increments and all.
  ASSERT_TRUE(op(c, Dot(A, 10), StCounterOp::set(99), tr));
  EXPECT_EQ(c.counter_value(), 13);
  // A newer set empties the increments.
  ASSERT_TRUE(op(c, Dot(A, 20), StCounterOp::set(-4), tr));
  EXPECT_EQ(c, make(-4, Dot(A, 20)));
  EXPECT_EQ(c.untyped_value(), types::Value::i64(-4));
  // An increment not newer than its actor's latest is dropped.
  ASSERT_TRUE(op(c, Dot(B, 21), StCounterOp::increment(5), tr));
  ASSERT_TRUE(op(c, Dot(B, 21), StCounterOp::increment(5), tr));
  // -4 + 5: the repeated dot (B, 21) adds nothing, yet update() still reports success, so a replay
  // is not an error.
  EXPECT_EQ(c.counter_value(), 1);
}

TEST(StCounterTest, FirstIncrementMovesAZeroBaseToTheInitialBaseDot) {
  ActorTracker tr(A);
  StCounter c;
  ASSERT_TRUE(op(c, Dot(A, 5), StCounterOp::increment(4), tr));
  // The flag is how the caller learns that a dot besides the operation's own came into use and has
  // to enter its summary.
  EXPECT_TRUE(tr.initial_base_dot_used());
  EXPECT_EQ(c.base, I64Register(0, initial_base_dot(), false));
  // The dot is a constant that does not depend on who increments first, so replicas that start
  // apart end up on equal bases.
  EXPECT_EQ(c.base.dot, Dot(ActorId::from_siteid32_epoch64(0, 0), 2));
  EXPECT_EQ(c.counter_value(), 4);

  // A base that is not at the zero dot stays where it is.
  ActorTracker tr2(B);
  StCounter d(Dot(C, 1));
  ASSERT_TRUE(op(d, Dot(B, 5), StCounterOp::increment(4), tr2));
  EXPECT_FALSE(tr2.initial_base_dot_used());
  EXPECT_EQ(d.base.dot, Dot(C, 1));
}

TEST(StCounterTest, PeersIncrementingANeverSetCounterConverge) {
  ActorTracker ta(A), tb(B);
  StCounter p, q;
  ASSERT_TRUE(op(p, Dot(A, 5), StCounterOp::increment(4), ta));
  ASSERT_TRUE(op(q, Dot(B, 6), StCounterOp::increment(6), tb));
  // Both summaries list the initial base dot, because each peer's first increment put its base
  // there.
  const Summary sp = sum({{A, 5}, {initial_base_dot().actor, 2}});
  const Summary sq = sum({{B, 6}, {initial_base_dot().actor, 2}});
  // Both diffs are cut before either is applied, so each holds only what its sender had on its
  // own.
  StCounter dp = p.aw_diff(sq), dq = q.aw_diff(sp);
  ASSERT_TRUE(p.apply_diff(sp, std::move(dq), Dotset(), Summary()));
  ASSERT_TRUE(q.apply_diff(sq, std::move(dp), Dotset(), Summary()));
  // 4 + 6 survive together only because the bases are equal; with different bases, one side's
  // increments would have been dropped with its base.
  EXPECT_EQ(p.counter_value(), 10);
  EXPECT_EQ(p, q);
}

TEST(StCounterTest, ContainsDotIsTheBaseOrALatestIncrement) {
  const StCounter c = make(3, Dot(A, 10), {{B, {12, 1}}});
  EXPECT_TRUE(c.contains_dot(Dot(A, 10)));
  EXPECT_TRUE(c.contains_dot(Dot(B, 12)));
  // Only the latest counter of an actor is kept, so an earlier one is not found even though 12 is.
  // The next check shows that a counter held by B does not match for A.
  EXPECT_FALSE(c.contains_dot(Dot(B, 11)));
  EXPECT_FALSE(c.contains_dot(Dot(A, 12)));
}

// ---- Merges and tombstones ----------------------------------------------------------------------

TEST(StCounterTest, MergeTable) {
  // One merge: diff is applied to ours, which must become after, and changed is the flag the merge
  // must return.
  struct Case {
    const char* name;
    StCounter ours;
    StCounter diff;
    StCounter after;
    bool changed;
  };
  // Bases are compared first, by counter and then by actor bytes, and the greater one wins along
  // with its own increments. A late increment cannot rescue an old base: C's at 30 goes because
  // its base is at 9. Only equal bases merge increments, and then the greater counter per actor
  // replaces the other: {14, 4} against {12, 2} stays {14, 4}, since the amounts are not added.
  const Case cases[] = {
      {"greater set replaces base and increments",
       make(10, Dot(A, 10), {{A, {11, 1}}, {B, {12, 2}}}),
       make(50, Dot(C, 20), {{C, {21, 3}}}),
       make(50, Dot(C, 20), {{C, {21, 3}}}),
       true},
      {"smaller concurrent set is dropped with its increments",
       make(10, Dot(A, 10), {{A, {11, 1}}}),
       make(50, Dot(C, 9), {{C, {30, 3}}}),
       make(10, Dot(A, 10), {{A, {11, 1}}}),
       false},
      {"equal counters: greater actor bytes win",
       make(10, Dot(A, 10), {{A, {11, 1}}}),
       make(50, Dot(B, 10), {}),
       make(50, Dot(B, 10), {}),
       true},
      {"equal bases merge increments per actor",
       make(10, Dot(A, 10), {{A, {11, 1}}, {B, {14, 4}}}),
       make(10, Dot(A, 10), {{A, {13, 5}}, {B, {12, 2}}, {C, {15, 7}}}),
       make(10, Dot(A, 10), {{A, {13, 5}}, {B, {14, 4}}, {C, {15, 7}}}),
       true},
      {"equal bases with nothing newer",
       make(10, Dot(A, 10), {{A, {11, 1}}}),
       make(10, Dot(A, 10), {{A, {11, 1}}}),
       make(10, Dot(A, 10), {{A, {11, 1}}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, while the merge changes the state and consumes its diff, so both are
    // copied.
    StCounter k = c.ours;
    auto changed = k.apply_diff(Summary(), StCounter(c.diff), Dotset(), Summary());
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(k, c.after);
  }
}

TEST(StCounterTest, TombstoneTable) {
  struct Case {
    const char* name;
    StCounter ours;
    // What this replica has already seen; it decides which removal dot a reset base may take, not
    // whether a reset happens.
    Summary own;
    Dotset dots;
    Summary seen;
    StCounter after;
    bool changed;
  };
  // A reset happens when the remover's summary covers the base dot or a removal dot is newer than
  // it. The new base is 0 at the greatest removal dot outside own: with own at R 30 and dots 30
  // and 40 it is 40; with own at R 40 and the single dot 40 none is left, so the zero dot is used.
  // When the base survives, increments are judged one by one against seen: {B: 61} removes (B, 61)
  // and leaves (C, 62).
  const Case cases[] = {
      {"remover saw the set: reset at the greatest removal dot we have not seen",
       make(10, Dot(A, 10), {{B, {12, 2}}}), sum({{R, 30}}), Dotset{Dot(R, 30), Dot(R, 40)}, sum({{A, 10}}),
       make(0, Dot(R, 40)), true},
      {"remover saw the set, even though every removal dot is older than it",
       make(10, Dot(A, 10), {{B, {12, 2}}}), sum({}), Dotset{Dot(R, 3)}, sum({{A, 10}}), make(0, Dot(R, 3)), true},
      {"remover saw the set, and we have seen all its removal dots: reset at the zero dot",
       make(10, Dot(A, 10)), sum({{R, 40}}), Dotset{Dot(R, 40)}, sum({{A, 10}}), make(0, Dot::zero()), true},
      {"removal newer than an unseen set resets",
       make(10, Dot(A, 10), {{A, {11, 1}}}), sum({}), Dotset{Dot(R, 50)}, sum({}), make(0, Dot(R, 50)), true},
      {"base that is itself the removal dot is not reset again",
       make(0, Dot(R, 50)), sum({}), Dotset{Dot(R, 50)}, sum({{R, 50}}), make(0, Dot(R, 50)), false},
      {"set newer than the removal survives; covered increments go",
       make(10, Dot(A, 60), {{B, {61, 2}}, {C, {62, 3}}}), sum({}), Dotset{Dot(R, 50)}, sum({{B, 61}}),
       make(10, Dot(A, 60), {{C, {62, 3}}}), true},
      {"nothing seen, nothing newer", make(10, Dot(A, 60), {{B, {61, 2}}}), sum({}), Dotset{Dot(R, 50)}, sum({}),
       make(10, Dot(A, 60), {{B, {61, 2}}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StCounter k = c.ours;
    auto changed = k.apply_tombstone(c.own, Tomb{c.dots, c.seen});
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(k, c.after);
    // A reset leaves an ordinary base with value 0, not one marked as bottom.
    EXPECT_FALSE(k.base.is_bottom);
  }
}

// A tombstone that keeps the set but would remove every increment cannot come from a causal
// history: refused with an error, nothing changed.
TEST(StCounterTest, TombstoneEmptyingTheIncrementsIsRefused) {
  // The base at 60 is newer than the removal at 50 and the remover's summary has no entry for A,
  // so the set stays, while both increments are covered.
  StCounter k = make(10, Dot(A, 60), {{B, {61, 2}}, {C, {62, 3}}});
  const StCounter before = k;
  auto r = k.apply_tombstone(Summary(), Tomb{Dotset{Dot(R, 50)}, sum({{B, 61}, {C, 62}})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::EmptyCRDT);
  EXPECT_EQ(k, before);

  // The same through a merge whose tombstone in force is crafted that way.
  StCounter m = make(10, Dot(A, 60), {{B, {61, 2}}});
  // The equal bases would merge into increments from B and C, and the tombstone covers exactly
  // those two.
  auto r2 = m.apply_diff(Summary(), make(10, Dot(A, 60), {{C, {62, 3}}}), Summary(),
                         Tomb{Dotset{Dot(R, 50)}, sum({{B, 61}, {C, 62}})});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), ErrorKind::EmptyCRDT);
}

TEST(StCounterTest, DiffAlwaysCarriesTheBase) {
  const StCounter k = make(10, Dot(A, 10), {{B, {12, 2}}, {C, {13, 3}}});
  // The base goes out even to a peer that has seen everything, so the result is a plain counter
  // and not an optional. The receiver needs the base dot to tell whether the increments belong to
  // the set it holds.
  EXPECT_EQ(k.aw_diff(sum({{A, 10}, {B, 12}, {C, 13}})), make(10, Dot(A, 10)));
  // C is absent from this summary, so its increment counts as unseen; A and B are covered up to
  // their counters.
  EXPECT_EQ(k.aw_diff(sum({{A, 10}, {B, 12}})), make(10, Dot(A, 10), {{C, {13, 3}}}));
  EXPECT_EQ(k.aw_diff(Summary()), k);
}

TEST(StCounterTest, ValuesWrap) {
  const StCounter k = make(std::numeric_limits<std::int64_t>::max(), Dot(A, 1), {{B, {2, 2}}});
  // max + 2 wraps round to min + 1. The addition has to be modular, because overflow in plain
  // signed arithmetic is undefined behaviour.
  EXPECT_EQ(k.counter_value(), std::numeric_limits<std::int64_t>::min() + 1);
  types::Value::Object typed;
  // 5 is TypedCode::StCounter. The object is written out by hand instead of through
  // typed_object(), so a changed code would fail here.
  typed.emplace(std::string(kTypeMarkerKey), types::Value(5));
  typed.emplace(std::string(kTypedValueKey), types::Value::i64(std::numeric_limits<std::int64_t>::min() + 1));
  EXPECT_EQ(k.typed_value(), types::Value(typed));
}

// ---- Record forms -------------------------------------------------------------------------------

TEST(StCounterRecord, CborAndJson) {
  const StCounter k = make(-3, Dot(A, 10), {{B, {12, 2}}});
  auto bytes = to_cbor_bytes(k);
  ASSERT_TRUE(bytes);
  // {"v": {"v": -3, "d": [A, 10]}, "c": {B: {"t": 12, "v": 2}}}
  EXPECT_EQ(hex(*bytes), "a26176a2617622616482448905030" "30a6163a14489050503a261740c617602");
  auto back = stcounter_from_cbor(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, k);

  auto json = to_json_string(k);
  ASSERT_TRUE(json);
  // JSON has no byte strings and its object keys must be strings, so actor ids appear as text.
  EXPECT_EQ(*json, R"({"v":{"v":-3,"d":["iQUDAw",10]},"c":{"iQUFAw":{"t":12,"v":2}}})");
  auto jback = stcounter_from_json(*json);
  ASSERT_TRUE(jback) << jback.error().message;
  EXPECT_EQ(*jback, k);
  // JSON also takes the fields by position, for the counter and its elements alike: [12,2] reads
  // as t = 12, v = 2. CBOR refuses an array for the counter, as the table below shows.
  auto arr = stcounter_from_json(R"([{"v":-3,"d":["iQUDAw",10]},{"iQUFAw":[12,2]}])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr, k);

  struct Bad {
    const char* name;
    std::string input;  // hex CBOR, or JSON when it starts with '{' or '['
    const char* error;
  };
  // Messages are compared word for word. An array is refused by its type in CBOR, but in JSON only
  // by its length.
  const Bad bad[] = {
      {"missing c", "a16176a2617622616482448905030" "30a", "missing field `c`"},
      {"repeated v", "a36176a2617622616482448905030" "30a6176a2617622616482448905030" "30a6163a0",
       "duplicate field `v`"},
      {"CBOR array", "82a2617622616482448905030" "30aa0", "invalid type: sequence, expected struct StCounter"},
      {"short JSON array", R"([{"v":-3,"d":["iQUDAw",10]}])", "invalid length 1, expected struct StCounter with 2 elements"},
      {"missing v in JSON", R"({"c":{}})", "missing field `v`"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // Neither bracket is a hex digit, so the first character is enough to choose the decoder.
    auto got = (b.input[0] == '{' || b.input[0] == '[') ? stcounter_from_json(b.input) : stcounter_from_cbor(unhex(b.input));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, b.error);
  }

  // Positions as keys and unknown keys.
  auto pos = stcounter_from_cbor(unhex("a3 01 a0 6178 f6 00 a2617622616482448905030" "30a"));
  // Key 1 stands for c and key 0 for v, in either order; the unknown key is skipped together with
  // its value.
  ASSERT_TRUE(pos) << pos.error().message;
  EXPECT_EQ(*pos, make(-3, Dot(A, 10)));
}

// Reads the bytes with a separate CBOR implementation, which catches a mistake that the encoder
// and decoder here might share and so hide in a round trip.
TEST(StCounterRecord, Cbor2DecodesTheRecord) {
  const StCounter k = make(-3, Dot(A, 10), {{B, {12, 2}}, {C, {13, -9}}});
  auto bytes = to_cbor_bytes(k);
  ASSERT_TRUE(bytes);
  const std::string script =
      "import sys, cbor2\n"
      "d = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "print(list(d.keys()), d['v']['v'], d['v']['d'][0].hex(), d['v']['d'][1], 'b' in d['v'])\n"
      "for k, v in d['c'].items():\n"
      "    print(k.hex(), v['t'], v['v'])\n";
  int status = 0;
  const std::string out = test_support::run_python_status(script, hex(*bytes), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "['v', 'c'] -3 89050303 10 False\n"
            "89050503 12 2\n"
            "89050703 13 -9\n");
}

// ---- Properties ---------------------------------------------------------------------------------

#ifdef ZELTO_HAVE_RAPIDCHECK

// Fixed seed and a bounded number of cases; ZELTO_RC_SEED and ZELTO_RC_CASES run it longer.
template <class Prop>
void check_property(const char* name, Prop&& prop) {
  crdt::testing::check_named_property(name, std::forward<Prop>(prop), 0x57c0);
}
using crdt::testing::pick;

// One simulated peer. Summary and state have to advance together: senders cut their diffs by the
// receiver's summary and leave out whatever it covers.
struct Replica {
  ActorId actor;
  Summary summary;
  StCounter state;
};

// A diff in flight, with the sender's summary as it stood when the diff was cut. Delivery copies
// the diff and leaves the message queued, so it can arrive late, several times, out of order or
// not at all.
struct Message {
  std::size_t to;
  StCounter diff;
  Summary sender;
};

// Applies each message twice: the repeat must report no change and leave the state equal, which
// makes redelivery harmless.
void deliver(Replica& r, const Message& m) {
  auto first = r.state.apply_diff(r.summary, StCounter(m.diff), m.sender, Tomb{});
  RC_ASSERT(first.has_value());
  // Merged only after the first apply, which needs the receiver's summary as it was before the
  // message.
  r.summary.merge(m.sender);
  const StCounter after = r.state;
  auto again = r.state.apply_diff(r.summary, StCounter(m.diff), m.sender, Tomb{});
  RC_ASSERT(again.has_value());
  RC_ASSERT(!*again);
  RC_ASSERT(r.state == after);
}

TEST(StCounterProperty, ReplicasConvergeUnderAnyDelivery) {
  check_property("settable counter replicas converge", [] {
    const std::size_t n = pick(rc::gen::inRange<std::size_t>(2, 5));
    std::vector<Replica> rs(n);
    for (std::size_t i = 0; i < n; ++i) {
      rs[i].actor = ActorId::from_siteid64_epoch64(i + 1, 3);
      rs[i].summary.set_clock_mode(ClockMode::Logical);
    }
    std::vector<Message> queue;
    const int steps = pick(rc::gen::inRange(1, 40));
    for (int s = 0; s < steps; ++s) {
      // 0 increments, 1 sets, 2 cuts a diff for a peer, 3 delivers a queued one; the upper bound
      // of inRange is exclusive.
      const int kind = pick(rc::gen::inRange(0, 4));
      const std::size_t i = pick(rc::gen::inRange<std::size_t>(0, n));
      Replica& r = rs[i];
      if (kind <= 1) {
        const std::int64_t amount = pick(rc::gen::inRange<std::int64_t>(-5, 6));
        const StCounterOp o = kind == 0 ? StCounterOp::increment(amount) : StCounterOp::set(amount);
        ActorTracker tr(r.actor);
        const Dot dot(r.actor, r.summary.inc(r.actor));
        RC_ASSERT(r.state.update(Dot::zero(), dot, r.summary, o, tr).has_value());
        // The base now sits at a dot of another actor, which the replica's own counter does not
        // cover, so the summary is raised for it separately.
        if (tr.initial_base_dot_used()) r.summary.raise(initial_base_dot().actor, initial_base_dot().counter);
      } else if (kind == 2) {
        const std::size_t j = pick(rc::gen::inRange<std::size_t>(0, n));
        if (i == j) continue;
        queue.push_back({j, r.state.aw_diff(rs[j].summary), r.summary});
      } else if (!queue.empty()) {
        const auto& m = queue[pick(rc::gen::inRange<std::size_t>(0, queue.size()))];
        deliver(rs[m.to], m);
      }
    }

    const std::size_t x = pick(rc::gen::inRange<std::size_t>(0, n));
    // n is at least 2, so y differs from x: with n = 3 and x = 2, y is 0.
    const std::size_t y = (x + 1) % n;
    // Works on copies, so the replicas themselves stay as the random steps left them.
    StCounter xy = rs[x].state, yx = rs[y].state, viadiff = rs[x].state;
    RC_ASSERT(xy.apply_diff(rs[x].summary, StCounter(rs[y].state), rs[y].summary, Tomb{}).has_value());
    RC_ASSERT(yx.apply_diff(rs[y].summary, StCounter(rs[x].state), rs[x].summary, Tomb{}).has_value());
    RC_ASSERT(xy == yx);
    // A diff cut by x's summary must lead to the same state as y's whole state did.
    RC_ASSERT(viadiff.apply_diff(rs[x].summary, rs[y].state.aw_diff(rs[x].summary), rs[y].summary, Tomb{}).has_value());
    RC_ASSERT(viadiff == xy);

    // Every replica sends to every other, 6 deliveries a round for n = 3, which makes up for
    // messages that were never delivered.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          if (i != j) deliver(rs[j], Message{j, rs[i].state.aw_diff(rs[j].summary), rs[i].summary});
        }
      }
    }
    for (std::size_t i = 1; i < n; ++i) {
      RC_ASSERT(rs[i].state == rs[0].state);
      RC_ASSERT(rs[i].state.counter_value() == rs[0].state.counter_value());
      // Equal states must also encode alike, so the bytes cannot depend on the order of delivery.
      const bool same_bytes = to_cbor_bytes(rs[i].state) == to_cbor_bytes(rs[0].state);
      RC_ASSERT(same_bytes);
    }
  });
}

#endif  // ZELTO_HAVE_RAPIDCHECK

}  // namespace
}  // namespace zelto::crdt::stcounter_test
