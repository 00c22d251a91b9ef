/*
 * Exercises the add-wins set through hand-built states, literal record bytes and randomly
 * generated histories. Expected sets are filled in directly, while the sets under test go through
 * local operations, diffs, tombstones and the CBOR and JSON readers and writers. Merge tests carry
 * a causal summary beside each set, and a summary has to describe exactly the set it travels with
 * and be merged only after the diff has been applied. The property at the end puts the same
 * exchange through random adds, removals, repeated and reordered deliveries, then checks that
 * replicas agree.
 */
#include "crdt/values/awset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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
// The property section at the end compiles only when this is defined, so a build without the
// rapidcheck header still runs the example tests above it.
#define ZELTO_HAVE_RAPIDCHECK 1
#endif

namespace zelto::crdt::awset_test {
namespace {

using types::Value;
using test_support::hex;
using test_support::unhex;

// The expected records rely on these ids sorting A, B, C as map keys. Inside a dot set the order
// is different: B's dot 2 is written ahead of A's dot 3.
const ActorId A = ActorId::from_siteid64_epoch64(1, 1);
const ActorId B = ActorId::from_siteid64_epoch64(2, 1);
const ActorId C = ActorId::from_siteid64_epoch64(3, 1);

struct Member {
  Value value;
  Dotset dots;
};

// Fills the fields directly instead of calling apply_op, so an expected value does not depend on
// the operations under test. It can also build what local adds would not, such as active dots or a
// chosen set of several dots on one member. If a value is listed twice, the later dots replace the
// earlier ones.
AWSet make(std::initializer_list<Member> members, std::optional<ActiveDots> active = std::nullopt) {
  AWSet s;
  for (const auto& m : members) s.members.insert_or_assign(types::ValueOrd(m.value), m.dots);
  s.active_dots = std::move(active);
  return s;
}

// An entry {A, 6} covers A's dots up to and including 6: the cases below treat dot A 1 as seen
// under {A, 3}, and dot A 7 as unseen under {A, 6}.
Summary sum(std::initializer_list<std::pair<const ActorId, std::uint64_t>> entries) { return Summary(entries); }

// Touches the set alone. A test that later exchanges diffs has to advance its own summary to the
// same dot, as the concurrent test does with set().
void add(AWSet& s, const Dot& d, Value v) { s.apply_op(d, SetOp::add(std::move(v))); }
void remove(AWSet& s, const Dot& d, Value v) { s.apply_op(d, SetOp::remove(std::move(v))); }

// ---- Local updates ------------------------------------------------------------------------------

TEST(AWSetTest, AddReplacesTheMembersDotsAndRemoveDropsThem) {
  AWSet s;
  ActorTracker tr(A);
  ASSERT_TRUE(s.update(Dot::zero(), Dot(A, 1), Summary(), SetOp::add(Value(1)), tr));
  ASSERT_TRUE(s.update(Dot::zero(), Dot(B, 2), Summary(), SetOp::add(Value("x")), tr));
  // The second add of 1 replaces dot A 1 with A 3 instead of collecting both, which is why the
  // expected member holds a single dot.
  add(s, Dot(A, 3), Value(1));
  EXPECT_EQ(s, make({{Value(1), Dotset{Dot(A, 3)}}, {Value("x"), Dotset{Dot(B, 2)}}}));
  remove(s, Dot(A, 4), Value("x"));
  // Removing an absent member leaves no trace, and the removals' own dots, A 4 and A 5, are stored
  // nowhere in the set.
  remove(s, Dot(A, 5), Value("absent"));
  EXPECT_EQ(s, make({{Value(1), Dotset{Dot(A, 3)}}}));
  // Members are one under the set's order: 1.0 is the member 1.
  remove(s, Dot(A, 6), Value(1.0));
  EXPECT_TRUE(s.members.empty());
}

TEST(AWSetTest, LocalUpdateOfASetCarryingActiveDotsDropsThem) {
  AWSet s = make({{Value(1), Dotset{Dot(A, 1)}}}, ActiveDots{{A, {1}}});
  add(s, Dot(A, 2), Value(2));
  EXPECT_EQ(s, make({{Value(1), Dotset{Dot(A, 1)}}, {Value(2), Dotset{Dot(A, 2)}}}));
}

TEST(AWSetTest, ContainsDotAndViews) {
  // The active dot A 9 belongs to no member on purpose: a lookup that also searched the index
  // would find it and fail the check below.
  const AWSet s = make({{Value("b"), Dotset{Dot(A, 1), Dot(B, 2)}}, {Value(1), Dotset{Dot(C, 3)}}}, ActiveDots{{A, {9}}});
  EXPECT_TRUE(s.contains_dot(Dot(B, 2)));
  EXPECT_TRUE(s.contains_dot(Dot(C, 3)));
  EXPECT_FALSE(s.contains_dot(Dot(A, 9)));  // active dots are not events of the set
  // Counter 2 exists, but under B, so a match needs both the actor and the counter.
  EXPECT_FALSE(s.contains_dot(Dot(A, 2)));
  // Members in the set's order: numbers before strings.
  EXPECT_EQ(s.untyped_value(), Value(Value::Array{Value(1), Value("b")}));
  Value::Object typed;
  typed.emplace(std::string(kTypeMarkerKey), Value(6));
  typed.emplace(std::string(kTypedValueKey), Value(Value::Array{Value(1), Value("b")}));
  EXPECT_EQ(s.typed_value(), Value(typed));
}

// ---- Merging ------------------------------------------------------------------------------------

// A adds 1 again while B, having seen A's earlier add, removes 1: the newer add wins.
TEST(AWSetTest, ConcurrentAddWinsOverRemove) {
  AWSet a, b;
  Summary sa = sum({{A, 1}}), sb;
  add(a, Dot(A, 1), Value(1));
  // The second argument of aw_diff's counterpart here, sb, must still be the summary from before
  // the merge. If sb already covered A 1, the diff's only dot would count as seen and b would
  // never gain the member.
  ASSERT_TRUE(b.apply_diff(sb, a.aw_diff(sb), sa, Summary()));
  sb.merge(sa);
  // Concurrently: A re-adds, B removes.
  add(a, Dot(A, 2), Value(1));
  sa.set(A, 2);
  remove(b, Dot(B, 3), Value(1));
  sb.set(B, 3);
  // Both diffs are taken before either side merges, so neither replica knows of the other's last
  // step. B's set is empty by now, so its diff has no members and no active dots; the removal
  // shows only through sb covering A 1.
  AWSet da = a.aw_diff(sb), db = b.aw_diff(sa);
  // sb covers A only up to 1, so dot A 2 survives here. In the other direction A 2 is unseen by
  // sb, so b takes the member back.
  a.apply_diff(sa, std::move(db), sb, Summary());
  b.apply_diff(sb, std::move(da), sa, Summary());
  const AWSet want = make({{Value(1), Dotset{Dot(A, 2)}}});
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
}

TEST(AWSetTest, ActiveDotCases) {
  struct Case {
    const char* name;
    AWSet ours;
    Summary own;
    AWSet diff;
    Summary diff_summary;
    AWSet after;
    bool changed;
  };
  // In the per-actor case the sender's summary {A 5, B 1} covers both of our dots. The index lists
  // A 1, so that dot stays; it has nothing under B, so B 1 goes even though counter 1 is listed
  // for A. The member remains with one dot and the result is a change.
  const Case cases[] = {
      {"empty partial diff: listed members stay",
       make({{Value(1), Dotset{Dot(A, 1)}}, {Value(2), Dotset{Dot(B, 2)}}}), sum({{A, 1}, {B, 2}}),
       make({}, ActiveDots{{A, {1}}, {B, {2}}}), sum({{A, 1}, {B, 2}}),
       make({{Value(1), Dotset{Dot(A, 1)}}, {Value(2), Dotset{Dot(B, 2)}}}), false},
      {"empty partial diff: a member the sender saw and no longer has goes",
       make({{Value(1), Dotset{Dot(A, 1)}}, {Value(2), Dotset{Dot(B, 2)}}}), sum({{A, 1}, {B, 2}}),
       make({}, ActiveDots{{A, {1}}}), sum({{A, 1}, {B, 2}}), make({{Value(1), Dotset{Dot(A, 1)}}}), true},
      {"active dots are matched per actor and counter",
       make({{Value(1), Dotset{Dot(A, 1), Dot(B, 1)}}}), sum({{A, 1}, {B, 1}}), make({}, ActiveDots{{A, {1, 5}}}),
       sum({{A, 5}, {B, 1}}), make({{Value(1), Dotset{Dot(A, 1)}}}), true},
      {"diff without active dots lists the sender's whole set",
       make({{Value(1), Dotset{Dot(A, 1)}}, {Value(2), Dotset{Dot(B, 2)}}}), sum({{A, 1}, {B, 2}}),
       make({{Value(2), Dotset{Dot(B, 2)}}}), sum({{A, 1}, {B, 2}}), make({{Value(2), Dotset{Dot(B, 2)}}}), true},
      {"member the sender has not seen survives a whole-set diff",
       make({{Value(1), Dotset{Dot(A, 7)}}}), sum({{A, 7}}), make({}), sum({{A, 6}}),
       make({{Value(1), Dotset{Dot(A, 7)}}}), false},
      {"diff member with dots we have seen is not re-added",
       make({}), sum({{A, 1}}), make({{Value(1), Dotset{Dot(A, 1)}}}, ActiveDots{{A, {1}}}), sum({{A, 1}}), make({}),
       false},
      {"diff member with an unseen dot is added with just that dot",
       make({}), sum({{A, 1}}), make({{Value(1), Dotset{Dot(A, 1), Dot(B, 4)}}}, ActiveDots{{A, {1}}, {B, {4}}}),
       sum({{A, 1}, {B, 4}}), make({{Value(1), Dotset{Dot(B, 4)}}}), true},
      // A re-add replaces a dot by another: one dot before and after, and still a change.
      {"re-add seen through a diff is a change although the size stays",
       make({{Value(1), Dotset{Dot(A, 1)}}}), sum({{A, 1}}), make({{Value(1), Dotset{Dot(A, 3)}}}, ActiveDots{{A, {3}}}),
       sum({{A, 3}}), make({{Value(1), Dotset{Dot(A, 3)}}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AWSet s = c.ours;
    // The merge consumes its diff, so it gets a copy and the table stays constant. The empty
    // tombstone summary covers no dot, which leaves the diff as the sole cause of any change.
    const bool changed = s.apply_diff(c.own, AWSet(c.diff), c.diff_summary, Summary());
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(s, c.after);
    EXPECT_FALSE(s.active_dots);
  }
}

TEST(AWSetTest, DiffCarriesUnseenMembersWithAllTheirDotsAndTheActiveIndex) {
  const AWSet s = make({{Value(1), Dotset{Dot(A, 1), Dot(B, 5)}}, {Value(2), Dotset{Dot(A, 2)}}, {Value(3), Dotset{Dot(A, 4)}}});
  // The peer has seen A up to 2 and B up to 5, so only A 4 is new and only member 3 travels. The
  // index still names the dots of members 1 and 2, which keeps the peer from reading their absence
  // as removal.
  EXPECT_EQ(s.aw_diff(sum({{A, 2}, {B, 5}})),
            make({{Value(3), Dotset{Dot(A, 4)}}}, ActiveDots{{A, {1, 2, 4}}, {B, {5}}}));
  // Member 1 travels because B 5 is unseen, and it brings A 1 along although the peer already has
  // that dot.
  EXPECT_EQ(s.aw_diff(sum({{A, 1}})),
            make({{Value(1), Dotset{Dot(A, 1), Dot(B, 5)}}, {Value(2), Dotset{Dot(A, 2)}}, {Value(3), Dotset{Dot(A, 4)}}},
                 ActiveDots{{A, {1, 2, 4}}, {B, {5}}}));
  // Everything seen: no members, still the index.
  EXPECT_EQ(s.aw_diff(sum({{A, 9}, {B, 9}})), make({}, ActiveDots{{A, {1, 2, 4}}, {B, {5}}}));
  // An empty set: an empty diff without active dots.
  EXPECT_EQ(AWSet().aw_diff(Summary()), AWSet());
}

TEST(AWSetTest, TombstoneDropsTheDotsItsRemoverSaw) {
  // The smallest type that fits the templated overloads. Its dots are filled with values that
  // would be noticed if they, and not the summary, decided what to drop.
  struct Tomb {
    Dotset d;
    Summary s;
    const Dotset& dots() const { return d; }
    const Summary& summary() const { return s; }
  };
  AWSet s = make({{Value(1), Dotset{Dot(A, 1), Dot(B, 5)}}, {Value(2), Dotset{Dot(A, 2)}}});
  // Removal dots play no part.
  EXPECT_TRUE(s.apply_tombstone(Summary(), Tomb{Dotset{Dot(C, 100)}, sum({{A, 3}})}));
  // The summary {A 3} covers A 1 and A 2 but nothing of B. Member 1 keeps B 5, while member 2
  // loses its last dot and goes with it.
  EXPECT_EQ(s, make({{Value(1), Dotset{Dot(B, 5)}}}));
  EXPECT_FALSE(s.apply_tombstone(Summary(), Tomb{Dotset{}, sum({{B, 4}})}));
  // The tombstone in force of a merge applies after the diff.
  AWSet t = make({{Value(1), Dotset{Dot(A, 1)}}});
  // The diff alone would leave both members: its summary {B 2} does not cover A 1, and B 2 is new
  // to us. The tombstone covers both dots, so the set ends up empty. Applying it before the diff
  // would let member 2 in.
  EXPECT_TRUE(t.apply_diff(sum({{A, 1}}), make({{Value(2), Dotset{Dot(B, 2)}}}), sum({{B, 2}}),
                           Tomb{Dotset{Dot(C, 3)}, sum({{A, 1}, {B, 2}})}));
  EXPECT_EQ(t, AWSet());
}

// ---- Record forms -------------------------------------------------------------------------------

TEST(AWSetRecord, CborAndJson) {
  // Both fields are left out when there is nothing to write, so the empty set is an empty map in
  // either format.
  EXPECT_EQ(hex(*to_cbor_bytes(AWSet())), "a0");
  EXPECT_EQ(*to_json_string(AWSet()), "{}");

  const AWSet s = make({{Value("x"), Dotset{Dot(A, 1)}}, {Value(7), Dotset{Dot(B, 2), Dot(A, 3)}}},
                       ActiveDots{{A, {1, 3}}, {B, {2}}});
  auto bytes = to_cbor_bytes(s);
  ASSERT_TRUE(bytes);
  // {"m": {7: [[B, 2], [A, 3]], "x": [[A, 1]]}, "a": {A: [1, 3], B: [2]}}
  EXPECT_EQ(hex(*bytes),
            "a2616da2078282448905050302824489050303036178818244890503030161"
            "61a24489050303820103448905050381" "02");
  auto back = awset_from_cbor(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  // CBOR keeps the member's type, so the integer 7 survives the round trip; the JSON half below
  // gets the string "7" back.
  EXPECT_EQ(*back, s);

  auto json = to_json_string(s);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"m":{"7":[["iQUFAw",2],["iQUDAw",3]],"x":[["iQUDAw",1]]},"a":{"iQUDAw":[1,3],"iQUFAw":[2]}})");
  auto jback = awset_from_json(*json);
  ASSERT_TRUE(jback) << jback.error().message;
  // JSON keys come back as strings.
  EXPECT_EQ(*jback, make({{Value("7"), Dotset{Dot(B, 2), Dot(A, 3)}}, {Value("x"), Dotset{Dot(A, 1)}}},
                         ActiveDots{{A, {1, 3}}, {B, {2}}}));

  // A member the reader would refuse is refused at write.
  const AWSet nan = make({{Value("x"), Dotset{Dot(A, 1)}}, {Value(std::nan("")), Dotset{Dot(B, 2)}}}, std::nullopt);
  cbor::Writer w;
  EXPECT_EQ(write_cbor(w, nan).error().message, "Non finite float value");
  // A failed write leaves the writer empty. Otherwise a caller that appends to a shared writer
  // would be left with half a record in it.
  EXPECT_EQ(w.size(), 0u);
}

TEST(AWSetRecord, JsonKeysOfMembers) {
  struct Case {
    Value member;
    const char* json;  // null: cannot be written
  };
  // The float 2.0 keeps its decimal part in the key, which sets its text apart from that of the
  // integer 2.
  const Case cases[] = {
      {Value(true), R"({"m":{"true":[["iQUDAw",1]]}})"},
      {Value(-4), R"({"m":{"-4":[["iQUDAw",1]]}})"},
      {Value(1.5), R"({"m":{"1.5":[["iQUDAw",1]]}})"},
      {Value(2.0), R"({"m":{"2.0":[["iQUDAw",1]]}})"},
      {Value("q\""), R"({"m":{"q\"":[["iQUDAw",1]]}})"},
      {Value(Value::Array{Value(1)}), nullptr},
      {Value(Value::Object{}), nullptr},
      {Value(), nullptr},
      {Value::binary(std::string_view("ab")), nullptr},
      {Value(std::numeric_limits<double>::infinity()), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member.debug_string());
    auto json = to_json_string(make({{c.member, Dotset{Dot(A, 1)}}}));
    if (c.json == nullptr) {
      EXPECT_FALSE(json);
      continue;
    }
    ASSERT_TRUE(json) << json.error().message;
    EXPECT_EQ(*json, c.json);
  }
  // The key text carries no type, so a boolean member written to JSON comes back as the string
  // "true". A JSON round trip is therefore not the identity for members other than strings.
  auto back = awset_from_json(R"({"m":{"true":[["iQUDAw",1]]}})");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->members.size(), 1u);
  EXPECT_EQ(back->members.begin()->first.value, Value("true"));
}

TEST(AWSetRecord, ReadersTakeEveryFormAndRefuseBrokenRecords) {
  const AWSet one = make({{Value(1), Dotset{Dot(A, 1)}}});
  struct Case {
    const char* name;
    std::string input;  // hex CBOR, or JSON when it starts with '{' or '['
    // Empty means the reader must refuse the input, and then the message is compared in full with
    // the error text.
    std::optional<AWSet> want;
    const char* error;
  };
  // A field counts as repeated by its key and not by its content: two empty "m" maps or two null
  // "a" entries are refused. The integer key 0 is accepted in place of "m". In the case with an
  // empty dot set, member 2 is dropped and member 1 is kept.
  const Case cases[] = {
      {"a null active means none", "a2 616d a1 01 81 82 4489050303 01 6161 f6", one, nullptr},
      {"positions as keys", "a1 00 a1 01 81 82 4489050303 01", one, nullptr},
      {"unknown keys skipped, indefinite map", "bf 617a 01 616d a1 01 81 82 4489050303 01 ff", one, nullptr},
      {"member with no dots is left out", "a1 616d a2 01 81 82 4489050303 01 02 80", one, nullptr},
      {"active counters sorted", "a1 6161 a1 4489050303 83 03 01 03", make({}, ActiveDots{{A, {1, 3}}}), nullptr},
      {"repeated m", "a2 616d a0 616d a0", std::nullopt, "duplicate field `m`"},
      {"CBOR array", "82 a0 f6", std::nullopt, "invalid type: sequence, expected struct AWSet"},
      {"text", "6161", std::nullopt, "invalid type: string \"a\", expected struct AWSet"},
      {"JSON array form", R"([{"1":[["iQUDAw",1]]}])", make({{Value("1"), Dotset{Dot(A, 1)}}}), nullptr},
      {"JSON array form, both", R"([{},{"iQUDAw":[2]}])", make({}, ActiveDots{{A, {2}}}), nullptr},
      {"JSON empty array", R"([])", AWSet(), nullptr},
      {"JSON null active", R"({"a":null})", AWSet(), nullptr},
      {"JSON repeated a", R"({"a":null,"a":null})", std::nullopt, "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first character is enough to choose the format, since hex text can start with neither a
    // brace nor a bracket.
    auto got = (c.input[0] == '{' || c.input[0] == '[') ? awset_from_json(c.input) : awset_from_cbor(unhex(c.input));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Checks the bytes with a decoder that shares no code with the writer, so a mistake made alike in
// our writer and reader would still show.
TEST(AWSetRecord, Cbor2DecodesTheRecord) {
  const AWSet s = make({{Value("x"), Dotset{Dot(A, 1)}}, {Value(-7), Dotset{Dot(B, 2), Dot(A, 3)}}, {Value(2.5), Dotset{Dot(C, 4)}}},
                       ActiveDots{{A, {1, 3}}, {B, {2}}, {C, {4}}});
  auto bytes = to_cbor_bytes(s);
  ASSERT_TRUE(bytes);
  const std::string script =
      "import sys, cbor2\n"
      "d = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "print(list(d.keys()))\n"
      "for k, v in d['m'].items():\n"
      "    print(repr(k), [(a.hex(), c) for a, c in v])\n"
      "for k, v in d['a'].items():\n"
      "    print(k.hex(), v)\n";
  int status = 0;
  const std::string out = test_support::run_python_status(script, hex(*bytes), &status);
  ASSERT_EQ(status, 0) << out;
  // Python dictionaries keep insertion order, so this output also pins the order in the record:
  // members as -7, 2.5, 'x' and actors ascending.
  EXPECT_EQ(out,
            "['m', 'a']\n"
            "-7 [('89050503', 2), ('89050303', 3)]\n"
            "2.5 [('89050703', 4)]\n"
            "'x' [('89050303', 1)]\n"
            "89050303 [1, 3]\n"
            "89050503 [2]\n"
            "89050703 [4]\n");
}

// ---- Properties ---------------------------------------------------------------------------------

#ifdef ZELTO_HAVE_RAPIDCHECK

// Fixed seed and a bounded number of cases; ZELTO_RC_SEED and ZELTO_RC_CASES run it longer.
template <class Prop>
void check_property(const char* name, Prop&& prop) {
  crdt::testing::check_named_property(name, std::forward<Prop>(prop), 0xa75e7);
}
using crdt::testing::pick;

// The summary has to cover every dot the state has taken in, so the two are advanced together: by
// inc() for local operations and by merge() on delivery.
struct Replica {
  ActorId actor;
  Summary summary;
  AWSet state;
};

// The sender's summary is a snapshot from the moment the diff was made. Pairing the diff with a
// later one would claim knowledge of adds the diff does not show, and the receiver could take
// those members as removed.
struct Message {
  std::size_t to;
  AWSet diff;
  Summary sender;
};

void deliver(Replica& r, const Message& m) {
  // The message may be delivered again, so its diff is copied and not moved out. The merge runs
  // while r.summary still lacks the sender's dots; merging summaries first would make new members
  // look already seen.
  r.state.apply_diff(r.summary, AWSet(m.diff), m.sender, Summary());
  r.summary.merge(m.sender);
  const AWSet after = r.state;
  // Replaying the same message at once must report no change and leave the state as it was, which
  // makes every delivery a check of idempotence.
  RC_ASSERT(!r.state.apply_diff(r.summary, AWSet(m.diff), m.sender, Summary()));
  RC_ASSERT(r.state == after);
}

TEST(AWSetProperty, ReplicasConvergeUnderAnyDelivery) {
  check_property("set replicas converge", [] {
    const std::size_t n = pick(rc::gen::inRange<std::size_t>(2, 5));
    std::vector<Replica> rs(n);
    for (std::size_t i = 0; i < n; ++i) {
      rs[i].actor = ActorId::from_siteid64_epoch64(i + 1, 5);
      rs[i].summary.set_clock_mode(ClockMode::Logical);
    }
    // Messages are never taken out, so a later step may deliver one again, deliver an old one
    // after a newer one, or leave one undelivered.
    std::vector<Message> queue;
    const int steps = pick(rc::gen::inRange(1, 50));
    for (int s = 0; s < steps; ++s) {
      // The upper bound is exclusive: 0 adds, 1 removes, 2 sends and 3 delivers. A 3 drawn while
      // the queue is empty does nothing.
      const int kind = pick(rc::gen::inRange(0, 4));
      const std::size_t i = pick(rc::gen::inRange<std::size_t>(0, n));
      Replica& r = rs[i];
      if (kind <= 1) {
        // The pool is small so that replicas often add and remove the same member concurrently.
        const Value v = pick(rc::gen::element(Value(0), Value(1), Value("a"), Value(2.5), Value(true)));
        // A removal takes a dot as well. That dot never enters the set, but it moves the replica's
        // summary forward.
        const Dot dot(r.actor, r.summary.inc(r.actor));
        r.state.apply_op(dot, kind == 0 ? SetOp::add(v) : SetOp::remove(v));
      } else if (kind == 2) {
        const std::size_t j = pick(rc::gen::inRange<std::size_t>(0, n));
        if (i == j) continue;
        // Partial diffs with active dots, or the whole set.
        AWSet d = pick(rc::gen::arbitrary<bool>()) ? r.state.aw_diff(rs[j].summary) : r.state;
        queue.push_back({j, std::move(d), r.summary});
      } else if (!queue.empty()) {
        const auto& m = queue[pick(rc::gen::inRange<std::size_t>(0, queue.size()))];
        deliver(rs[m.to], m);
      }
    }

    const std::size_t x = pick(rc::gen::inRange<std::size_t>(0, n));
    // With at least two replicas, y always differs from x.
    const std::size_t y = (x + 1) % n;
    AWSet xy = rs[x].state, yx = rs[y].state, viadiff = rs[x].state;
    // Merges the whole sets in both directions from untouched copies, so the result must not
    // depend on which side receives. The check below then asks a partial diff to give the same
    // result as the whole set.
    xy.apply_diff(rs[x].summary, AWSet(rs[y].state), rs[y].summary, Summary());
    yx.apply_diff(rs[y].summary, AWSet(rs[x].state), rs[x].summary, Summary());
    RC_ASSERT(xy == yx);
    viadiff.apply_diff(rs[x].summary, rs[y].state.aw_diff(rs[x].summary), rs[y].summary, Summary());
    RC_ASSERT(viadiff == xy);

    // The last replica sends after hearing from all the others, so one round already spreads
    // everything. The second round runs between replicas that should agree by then.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          // The diff is computed against the receiver's current summary and delivered at once, so
          // it reflects everything earlier deliveries in the round have brought.
          if (i != j) deliver(rs[j], Message{j, rs[i].state.aw_diff(rs[j].summary), rs[i].summary});
        }
      }
    }
    for (std::size_t i = 1; i < n; ++i) {
      RC_ASSERT(rs[i].state == rs[0].state);
      RC_ASSERT(rs[i].summary == rs[0].summary);
      RC_ASSERT(rs[i].state.untyped_value() == rs[0].state.untyped_value());
      // Equal sets must also encode to equal bytes, so the record cannot depend on the order in
      // which a replica learned of the dots.
      const bool same_bytes = to_cbor_bytes(rs[i].state) == to_cbor_bytes(rs[0].state);
      RC_ASSERT(same_bytes);
    }
  });
}

#endif  // ZELTO_HAVE_RAPIDCHECK

}  // namespace
}  // namespace zelto::crdt::awset_test
