/*
 * Pins down the causal counter: local increments, merges, tombstones, diffs, the summed value and
 * the CBOR and JSON records. A counter is a map from actor to a timestamp and an amount. Summaries
 * decide which elements a diff carries and which a tombstone removes. Most cases build such maps
 * directly through `make`, run one operation and compare whole counters, so a stray element or a
 * wrong timestamp fails as surely as a wrong sum. The property at the end drives several replicas
 * through random increments, sends and repeated deliveries, and requires them to end up bit for
 * bit equal.
 */
#include "crdt/values/counter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/causal/actor_id.h"
#include "crdt/causal/summary.h"
#include "crdt/crdt_test_util.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "types/value/value_test_util.h"

#if __has_include(<rapidcheck.h>)
#include <rapidcheck.h>
// Without the rapidcheck header the macro stays undefined and the property section is compiled
// out, so a build lacking it passes without having run those checks.
#define ZELTO_HAVE_RAPIDCHECK 1
#endif

namespace zelto::crdt::counter_test {
namespace {

using test_support::hex;
using test_support::unhex;

// The three ids differ in the site number alone. The sum and byte tests below rely on them sorting
// as A, B, C.
const ActorId A = ActorId::from_siteid64_epoch64(1, 1);
const ActorId B = ActorId::from_siteid64_epoch64(2, 1);
const ActorId C = ActorId::from_siteid64_epoch64(3, 1);

using Elems = std::map<ActorId, std::pair<std::uint64_t, double>>;

// Fills the element map without going through `increment`, so a test can hold states that no local
// write makes, such as an element at timestamp 0.
Counter make(const Elems& elems) {
  Counter::Elements e;
  for (const auto& [actor, te] : elems) e.emplace(actor, CounterElement<double>{te.first, te.second});
  return Counter(std::move(e));
}

Summary sum(std::initializer_list<std::pair<const ActorId, std::uint64_t>> entries) { return Summary(entries); }

// ---- Local increments ---------------------------------------------------------------------------

TEST(CausalCounterTest, IncrementsTakeOnlyNewerDots) {
  struct Case {
    const char* name;
    Elems before;
    Dot dot;
    double amount;
    Elems after;
  };
  // An increment counts when its dot is above the timestamp held for that actor, and an absent
  // actor behaves like timestamp 0. With A at (5, 2.0), dot 6 and amount 3.0 give (6, 5.0): the
  // amount is added and the timestamp replaced. Dots 5 and 4 change nothing, and neither does dot
  // 0 on an empty counter.
  const Case cases[] = {
      {"first increment of an actor", {}, Dot(A, 5), 2.0, {{A, {5, 2.0}}}},
      {"newer dot adds", {{A, {5, 2.0}}}, Dot(A, 6), 3.0, {{A, {6, 5.0}}}},
      {"equal dot is ignored", {{A, {5, 2.0}}}, Dot(A, 5), 3.0, {{A, {5, 2.0}}}},
      {"older dot is ignored", {{A, {5, 2.0}}}, Dot(A, 4), 3.0, {{A, {5, 2.0}}}},
      {"other actor keeps its own element", {{A, {5, 2.0}}}, Dot(B, 1), -1.5, {{A, {5, 2.0}}, {B, {1, -1.5}}}},
      {"dot with counter 0 makes no element", {}, Dot(A, 0), 1.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counter k = make(c.before);
    k.increment(c.dot, c.amount);
    EXPECT_EQ(k, make(c.after));
  }
}

TEST(CausalCounterTest, TwoPeersIncrementingConvergeOnTheSum) {
  Counter p, q;
  Summary sp, sq;
  p.increment(Dot(A, 10), 2.0);
  sp.set(A, 10);
  q.increment(Dot(B, 11), 3.0);
  sq.set(B, 11);
  // Both diffs are taken before either is applied, so each carries its own side's single element.
  // The empty summary passed to `apply_diff` stands for a merge without a removal.
  auto dp = p.aw_diff(sq);
  auto dq = q.aw_diff(sp);
  ASSERT_TRUE(dp && dq);
  // `apply_diff` returns an expected bool; comparing it with true fails both on an error and on a
  // merge that changed nothing.
  EXPECT_EQ(p.apply_diff(std::move(*dq), Summary()), true);
  EXPECT_EQ(q.apply_diff(std::move(*dp), Summary()), true);
  EXPECT_EQ(p.counter_value(), 5.0);
  EXPECT_EQ(q.counter_value(), 5.0);
  EXPECT_EQ(p, q);
}

// ---- Merges and tombstones ----------------------------------------------------------------------

TEST(CausalCounterTest, MergeAndTombstoneTable) {
  struct Case {
    const char* name;
    Elems ours;
    Elems diff;
    Summary tombstone_seen;
    Elems after;
    bool changed;
  };
  // A merge picks one element per actor by timestamp and never adds the two amounts, since an
  // element already holds its actor's running total. A tombstone then drops an element when the
  // summary's entry for that actor is at or above its timestamp: with A at 5, B at 6 and C at 9,
  // the summary {A: 5, B: 7} removes A and B, while C has no entry and stays.
  const Case cases[] = {
      {"newer element of the diff replaces ours", {{A, {5, 1.0}}}, {{A, {7, 4.0}}}, {}, {{A, {7, 4.0}}}, true},
      {"older element of the diff is dropped", {{A, {7, 4.0}}}, {{A, {5, 1.0}}}, {}, {{A, {7, 4.0}}}, false},
      {"equal timestamps keep ours", {{A, {7, 4.0}}}, {{A, {7, 9.0}}}, {}, {{A, {7, 4.0}}}, false},
      {"new actor is taken", {{A, {7, 4.0}}}, {{B, {3, 1.0}}}, {}, {{A, {7, 4.0}}, {B, {3, 1.0}}}, true},
      {"element at timestamp 0 carries nothing", {{A, {7, 4.0}}}, {{B, {0, 0.0}}}, {}, {{A, {7, 4.0}}}, false},
      {"tombstone removes the elements its remover saw",
       {{A, {5, 1.0}}, {B, {6, 2.0}}, {C, {9, 4.0}}},
       {},
       sum({{A, 5}, {B, 7}}),
       {{C, {9, 4.0}}},
       true},
      {"tombstone that saw an older increment keeps the element",
       {{A, {5, 1.0}}, {B, {6, 2.0}}},
       {},
       sum({{A, 4}}),
       {{A, {5, 1.0}}, {B, {6, 2.0}}},
       false},
      {"removal dots play no part: only the summary counts", {{A, {5, 1.0}}}, {}, sum({{C, 100}}), {{A, {5, 1.0}}},
       false},
      {"element newer than the tombstone survives the merge",
       {{A, {5, 1.0}}},
       {{B, {8, 2.0}}},
       sum({{A, 5}}),
       {{B, {8, 2.0}}},
       true},
      {"empty counter stays empty", {}, {}, sum({{A, 5}}), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counter k = make(c.ours);
    // The diff is merged before the tombstone acts. The row with A at 5, B at 8 in the diff and
    // the summary {A: 5} depends on this: the tombstone alone would empty the counter and be
    // refused, but with B merged first it can remove A.
    auto changed = k.apply_diff(make(c.diff), c.tombstone_seen);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(k, make(c.after));
  }
}

// A tombstone that would leave a counter with live increments empty comes from a crafted diff:
// refused with an error, the counter as it was.
TEST(CausalCounterTest, TombstoneEmptyingACounterIsRefused) {
  // The summary used below covers both elements exactly, so nothing would survive the removal. An
  // already empty counter is different: the table above shows it accepting a tombstone and
  // reporting no change.
  Counter k = make({{A, {5, 1.0}}, {B, {6, 2.0}}});
  const Counter before = k;
  auto r = k.apply_tombstone(sum({{A, 5}, {B, 6}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::EmptyCRDT);
  EXPECT_EQ(r.error().message(), "CRDT is empty");
  EXPECT_EQ(k, before);

  // Through a merge: the diff's elements are merged, then the tombstone is refused.
  Counter m = make({{A, {5, 1.0}}});
  // A at 5 and the merged B at 6 are both covered, so bringing in a new element does not avoid the
  // refusal when the tombstone has seen that one too.
  auto r2 = m.apply_diff(make({{B, {6, 2.0}}}), sum({{A, 5}, {B, 6}}));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), ErrorKind::EmptyCRDT);
}

TEST(CausalCounterTest, DiffHoldsOnlyUnseenElements) {
  const Counter k = make({{A, {5, 1.0}}, {B, {6, 2.0}}});
  // A counter with nothing to send gives no diff at all instead of an empty counter, which lets
  // callers skip the message.
  EXPECT_FALSE(k.aw_diff(sum({{A, 5}, {B, 6}})));
  EXPECT_FALSE(Counter().aw_diff(Summary()));
  // A's entry 9 is at or above its timestamp 5, so A is left out; B has no entry and is sent.
  EXPECT_EQ(k.aw_diff(sum({{A, 9}})), make({{B, {6, 2.0}}}));
  // An actor with an entry below the timestamp does not cover it; no entry covers nothing.
  EXPECT_EQ(k.aw_diff(sum({{A, 4}})), k);
  EXPECT_EQ(k.aw_diff(Summary()), k);
}

// The match is on equality, not coverage: dot 4 of A may well be part of the total, but the
// element keeps just the newest timestamp and answers false for it.
TEST(CausalCounterTest, ContainsDotIsTheLatestIncrementOfItsActor) {
  const Counter k = make({{A, {5, 1.0}}});
  EXPECT_TRUE(k.contains_dot(Dot(A, 5)));
  EXPECT_FALSE(k.contains_dot(Dot(A, 4)));
  EXPECT_FALSE(k.contains_dot(Dot(B, 5)));
}

// The sum is taken in actor order: peers that received the elements in different orders read the
// same float and write the same bytes.
TEST(CausalCounterTest, ValueAndBytesDoNotDependOnArrivalOrder) {
  Counter x, y;
  // The amounts are chosen so that rounding shows. Doubles near 1e16 are 2 apart, so 1 added to
  // -1e16 rounds back to -1e16 and the 1 is lost; adding in the order C, B, A would keep it and
  // give 1.
  const std::pair<ActorId, double> incs[] = {{C, 1e16}, {A, 1.0}, {B, -1e16}};
  for (const auto& [actor, amount] : incs) x.increment(Dot(actor, 3), amount);
  // Feeds the same increments backwards, B then A then C, into the second counter.
  for (auto it = std::rbegin(incs); it != std::rend(incs); ++it) y.increment(Dot(it->first, 3), it->second);
  EXPECT_EQ(x.counter_value(), y.counter_value());
  // Actor order A, B, C: (0 + 1) + -1e16 + 1e16 = 0 in doubles.
  EXPECT_EQ(x.counter_value(), 0.0);
  EXPECT_EQ(*to_cbor_bytes(x), *to_cbor_bytes(y));
  EXPECT_EQ(x.untyped_inner_value(), types::Value::f64(0.0));
}

TEST(CausalCounterTest, I64AmountsWrap) {
  CausalCounter<std::int64_t> k;
  k.increment(Dot(A, 1), std::numeric_limits<std::int64_t>::max());
  k.increment(Dot(B, 1), 1);
  EXPECT_EQ(k.counter_value(), std::numeric_limits<std::int64_t>::min());
  // Two wraps have to agree here. A's own element goes from the maximum to the minimum when 1 is
  // added, and the sum then adds B's 1, giving minimum + 1. Overflowing signed addition is
  // undefined in C++, so this behaviour has to be made on purpose.
  k.increment(Dot(A, 2), 1);
  EXPECT_EQ(k.counter_value(), std::numeric_limits<std::int64_t>::min() + 1);
  EXPECT_EQ(k.untyped_inner_value(), types::Value::i64(std::numeric_limits<std::int64_t>::min() + 1));
}

TEST(CausalCounterTest, Views) {
  const Counter k = make({{A, {5, 1.5}}, {B, {6, 2.0}}});
  EXPECT_EQ(k.untyped_value(), types::Value(3.5));
  types::Value::Object typed;
  // The typed view marks a counter with 0, whereas a register carries 1 under the same key, so a
  // reader can tell the two apart.
  typed.emplace(std::string(kTypeMarkerKey), types::Value(0));
  typed.emplace(std::string(kTypedValueKey), types::Value(3.5));
  EXPECT_EQ(k.typed_value(), types::Value(typed));
}

// ---- Record forms -------------------------------------------------------------------------------

std::string cbor_hex(const CounterElement<double>& e) {
  cbor::Writer w;
  EXPECT_TRUE(write_cbor(w, e));
  return hex(w.data());
}

TEST(CausalCounterRecord, ElementFloatsUseTheShortestExactWidth) {
  struct Case {
    double amount;
    const char* hex;
  };
  // An amount takes the narrowest float that holds it exactly. 1.5, infinity and NaN fit half
  // precision; 100000 exceeds the half range, which ends at 65504, but is exact in single; the
  // double 0.1 is exact in neither and needs the full width.
  const Case cases[] = {
      {1.5, "a26174076176f93e00"},
      {0.1, "a26174076176fb3fb999999999999a"},
      {100000.0, "a26174076176fa47c35000"},
      {std::numeric_limits<double>::infinity(), "a26174076176f97c00"},
      {std::numeric_limits<double>::quiet_NaN(), "a26174076176f97e00"},
  };
  for (const auto& c : cases) EXPECT_EQ(cbor_hex(CounterElement<double>{7, c.amount}), c.hex) << c.amount;

  // With an integer amount type the same member is written as a CBOR integer, not as a float.
  cbor::Writer w;
  ASSERT_TRUE(write_cbor(w, CounterElement<std::int64_t>{7, -2}));
  EXPECT_EQ(hex(w.data()), "a2617407617621");
}

TEST(CausalCounterRecord, CborAndJsonRoundTrip) {
  // B is listed first on purpose: the record must still come out in actor order.
  const Counter k = make({{B, {6, -2.25}}, {A, {5, 0.1}}});
  auto bytes = to_cbor_bytes(k);
  ASSERT_TRUE(bytes);
  // Actor A (89 05 03 03) before B (89 05 05 03).
  EXPECT_EQ(hex(*bytes), "a24489050303a26174056176fb3fb999999999999a4489050503a26174066176f9c080");
  auto back = causal_counter_from_cbor<double>(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, k);

  auto json = to_json_string(k);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"iQUDAw":{"t":5,"v":0.1},"iQUFAw":{"t":6,"v":-2.25}})");
  auto jback = causal_counter_from_json<double>(*json);
  ASSERT_TRUE(jback) << jback.error().message;
  EXPECT_EQ(*jback, k);

  // Non-finite amounts are null in JSON.
  EXPECT_EQ(*to_json_string(make({{A, {1, std::numeric_limits<double>::infinity()}}})), R"({"iQUDAw":{"t":1,"v":null}})");

  // An empty actor id cannot be written.
  Counter::Elements bad;
  // `make` would do as well, but the map is spelled out to show that the default-constructed actor
  // id is what gets refused, at writing and not when the counter is built.
  bad.emplace(ActorId(), CounterElement<double>{1, 1.0});
  auto w = to_cbor_bytes(Counter(std::move(bad)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "Can't serialize empty ActorId");
}

TEST(CausalCounterRecord, ReadersTakeTheMapFormsAndRefuseBrokenRecords) {
  const std::string key_a = "4489050303";  // actor A as a byte string
  struct Case {
    const char* name;
    std::string hex;
    const char* error;  // null: reads as A -> {t: 5, v: 1.5}
  };
  // The spaces merely group the bytes, and `unhex` has to accept them. A null error means the row
  // must read as A at (5, 1.5); any other text is compared in full with the reader's message,
  // except for the marker "int".
  const Case cases[] = {
      {"keys in any order", "a1" + key_a + "a26176f93e00617405", nullptr},
      {"integer positions as keys", "a1" + key_a + "a20005 01f93e00", nullptr},
      {"indefinite maps", "bf" + key_a + "bf617405 6176f93e00 ff ff", nullptr},
      {"unknown keys skipped", "a1" + key_a + "a3617405 617a 82 01 02 6176f93e00", nullptr},
      {"integer amount", "a1" + key_a + "a2617405 6176 01", "int"},
      {"missing v", "a1" + key_a + "a1617405", "missing field `v`"},
      {"missing t", "a1" + key_a + "a16176f93e00", "missing field `t`"},
      {"repeated t", "a1" + key_a + "a3617405 617405 6176f93e00", "duplicate field `t`"},
      {"array form refused in CBOR", "a1" + key_a + "82 05 f93e00",
       "invalid type: sequence, expected struct CounterElement"},
      {"counter must be a map", "80", "invalid type: sequence, expected a map"},
      // Amounts come from peers: non-finite ones are refused as the value readers refuse them,
      // in every width (the writer would not even keep a NaN's sign).
      {"NaN amount", "a1" + key_a + "a2617405 6176 f97e00", "Non finite float value"},
      {"negative NaN amount", "a1" + key_a + "a2617405 6176 f9fe00", "Non finite float value"},
      {"NaN amount with a payload", "a1" + key_a + "a2617405 6176 fb7ff0000000000001", "Non finite float value"},
      {"infinite amount", "a1" + key_a + "a2617405 6176 fa7f800000", "Non finite float value"},
      {"negative infinite amount", "a1" + key_a + "a2617405 6176 fbfff0000000000000", "Non finite float value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = causal_counter_from_cbor<double>(unhex(c.hex));
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, make({{A, {5, 1.5}}}));
    } else if (std::string(c.error) == "int") {
      // The marker "int" is no error text: that row must succeed, with the integer 1 read as the
      // amount 1.0.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, make({{A, {5, 1.0}}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }

  // i64 amounts must fit the signed range.
  auto big = causal_counter_from_cbor<std::int64_t>(unhex("a1" + key_a + "a2617405 6176 1b8000000000000000"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, cbor::ErrorKind::InvalidValue);

  // JSON: the array form, and its length error.
  auto arr = causal_counter_from_json<double>(R"({"iQUDAw":[5,1.5]})");
  // JSON accepts the positional form that the table above sees refused in CBOR.
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr, make({{A, {5, 1.5}}}));
  auto shorter = causal_counter_from_json<double>(R"({"iQUDAw":[5]})");
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message, "invalid length 1, expected struct CounterElement with 2 elements");
  // The repeated member must reach the record reader for this to fail, so the JSON parser may not
  // fold duplicate keys beforehand.
  auto dup = causal_counter_from_json<double>(R"({"iQUDAw":{"t":5,"v":1,"v":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `v`");
  // Numbers beyond the double range are no amounts either, in either JSON form.
  for (const char* text : {R"({"iQUDAw":{"t":5,"v":1e999}})", R"({"iQUDAw":[5,-1e999]})"}) {
    auto inf = causal_counter_from_json<double>(text);
    // The streamed part runs when the expectation fails, that is when `inf` does hold a counter,
    // so the dereference is valid there.
    EXPECT_FALSE(inf) << text << " read as " << inf->debug();
  }
}

// An outside decoder reads our records as the map of byte-string actors to {t, v} maps.
TEST(CausalCounterRecord, Cbor2DecodesTheRecord) {
  const Counter k = make({{C, {9, 0.1}}, {A, {5, 1.5}}, {B, {6, -7.0}}});
  auto bytes = to_cbor_bytes(k);
  ASSERT_TRUE(bytes);
  // The script prints the entries in the order in which it meets them, without sorting the actors,
  // so the expected output also fixes the record's order. The member names are sorted and so say
  // nothing about theirs.
  const std::string script =
      "import sys, cbor2\n"
      "d = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "for k, v in d.items():\n"
      "    print(k.hex(), sorted(v.keys()), v['t'], repr(v['v']))\n";
  int status = 0;
  const std::string out = test_support::run_python_status(script, hex(*bytes), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "89050303 ['t', 'v'] 5 1.5\n"
            "89050503 ['t', 'v'] 6 -7.0\n"
            "89050703 ['t', 'v'] 9 0.1\n");
}

// ---- Properties ---------------------------------------------------------------------------------

#ifdef ZELTO_HAVE_RAPIDCHECK

// Fixed seed and a bounded number of cases; ZELTO_RC_SEED and ZELTO_RC_CASES run it longer.
template <class Prop>
void check_property(const char* name, Prop&& prop) {
  crdt::testing::check_named_property(name, std::forward<Prop>(prop), 0x2c0e47e5);
}
using crdt::testing::pick;

// `summary` must cover everything in `state`. Peers leave out of their diffs whatever the summary
// covers, so an entry without its element would lose that element for good.
struct Replica {
  ActorId actor;
  Summary summary;
  Counter state;
};

// `sender` is the summary at the time of sending. A receiver may merge it however late the message
// arrives: the diff left out just what the receiver had already seen, and summaries here only
// grow.
struct Message {
  std::size_t to;
  Counter diff;
  Summary sender;
};

// Applies a message and checks that applying it again changes nothing.
void deliver(Replica& r, const Message& m) {
  // The diff is copied because `apply_diff` consumes its argument and the message is needed again
  // for the second application.
  auto first = r.state.apply_diff(Counter(m.diff), Summary());
  RC_ASSERT(first.has_value());
  r.summary.merge(m.sender);
  const Counter after = r.state;
  auto again = r.state.apply_diff(Counter(m.diff), Summary());
  RC_ASSERT(again.has_value());
  RC_ASSERT(!*again);
  RC_ASSERT(r.state == after);
}

TEST(CausalCounterProperty, ReplicasConvergeUnderAnyDelivery) {
  check_property("counter replicas converge", [] {
    // The upper bound of `inRange` is exclusive, so this gives 2 to 4 replicas, and the step count
    // below is 1 to 39.
    const std::size_t n = pick(rc::gen::inRange<std::size_t>(2, 5));
    std::vector<Replica> rs(n);
    for (std::size_t i = 0; i < n; ++i) {
      rs[i].actor = ActorId::from_siteid64_epoch64(i + 1, 7);
      rs[i].summary.set_clock_mode(ClockMode::Logical);
    }
    std::vector<Message> queue;
    const int steps = pick(rc::gen::inRange(1, 40));
    for (int s = 0; s < steps; ++s) {
      const int kind = pick(rc::gen::inRange(0, 3));
      const std::size_t i = pick(rc::gen::inRange<std::size_t>(0, n));
      if (kind == 0) {
        // Mixing 1e16 with small amounts makes the total depend on the order of addition, so a
        // replica that summed in another order would show up in the final bit comparison.
        const double amount = pick(rc::gen::element(-2.5, 1.0, 0.1, 1e16, -1e16, 3.0));
        // The counter comes from the replica's own summary, so the new dot is above the element it
        // updates and the summary covers it at once.
        const std::uint64_t c = rs[i].summary.inc(rs[i].actor);
        rs[i].state.increment(Dot(rs[i].actor, c), amount);
      } else if (kind == 1) {
        const std::size_t j = pick(rc::gen::inRange<std::size_t>(0, n));
        if (i == j) continue;
        if (auto d = rs[i].state.aw_diff(rs[j].summary)) queue.push_back({j, std::move(*d), rs[i].summary});
      } else if (!queue.empty()) {
        // Any queued message, any number of times, in any order.
        const auto& m = queue[pick(rc::gen::inRange<std::size_t>(0, queue.size()))];
        // The message stays in the queue, so a later step can deliver it again or after newer
        // ones.
        deliver(rs[m.to], m);
      }
    }

    // Merging whole states commutes, and a diff against the receiver's summary merges the same.
    const std::size_t x = pick(rc::gen::inRange<std::size_t>(0, n));
    // At least two replicas exist, so y differs from x; with n = 4 and x = 3 it wraps to 0.
    const std::size_t y = (x + 1) % n;
    Counter xy = rs[x].state, yx = rs[y].state, viadiff = rs[x].state;
    RC_ASSERT(xy.apply_diff(Counter(rs[y].state), Summary()).has_value());
    RC_ASSERT(yx.apply_diff(Counter(rs[x].state), Summary()).has_value());
    RC_ASSERT(xy == yx);
    // No diff means that x already holds all that y has, and the untouched copy must then equal
    // the full merge.
    if (auto d = rs[y].state.aw_diff(rs[x].summary)) RC_ASSERT(viadiff.apply_diff(std::move(*d), Summary()).has_value());
    RC_ASSERT(viadiff == xy);

    // Anti-entropy: every replica sends everything to every other.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          if (i == j) continue;
          // `deliver` advances the receiver's summary, so the senders that follow leave out what
          // has just arrived.
          if (auto d = rs[i].state.aw_diff(rs[j].summary)) deliver(rs[j], Message{j, std::move(*d), rs[i].summary});
        }
      }
    }
    // Comparing with replica 0 is enough, as equality carries over between the others.
    for (std::size_t i = 1; i < n; ++i) {
      RC_ASSERT(rs[i].state == rs[0].state);
      RC_ASSERT(rs[i].summary == rs[0].summary);
      RC_ASSERT(*to_cbor_bytes(rs[i].state) == *to_cbor_bytes(rs[0].state));
      // Compared as bits because == takes 0.0 and -0.0 as equal.
      RC_ASSERT(std::bit_cast<std::uint64_t>(rs[i].state.counter_value()) ==
                std::bit_cast<std::uint64_t>(rs[0].state.counter_value()));
    }
  });
}

#endif  // ZELTO_HAVE_RAPIDCHECK

}  // namespace
}  // namespace zelto::crdt::counter_test
