#include "crdt/causal/summary.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "crdt/crdt_test_util.h"
#include "crdt/causal/hlc.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/instant.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::summary_test {
namespace {

using testing::actor;
using testing::dot;
using test_support::hex;
using test_support::unhex;

const ActorId A = actor(1);
const ActorId B = actor(2);

constexpr auto kLess = std::weak_ordering::less;
constexpr auto kEqual = std::weak_ordering::equivalent;
constexpr auto kGreater = std::weak_ordering::greater;

TEST(Summary, PartialCmpTable) {
  struct Case {
    Summary l, r;
    PartialOrdering want;
  };
  const Case cases[] = {
      {{}, {}, kEqual},
      {{}, {{A, 1}}, kLess},
      {{{A, 1}}, {{A, 2}}, kLess},
      {{{A, 2}, {B, 1}}, {{A, 1}, {B, 2}}, std::nullopt},
      {{{A, 1}}, {{B, 1}}, std::nullopt},
      {{{A, 2}}, {{A, 1}, {B, 1}}, std::nullopt},
      {{{A, 1}, {B, 1}}, {{A, 1}}, kGreater},
      {{{A, 0}}, {}, kGreater},
      {{{A, 1}}, {{A, 1}, {B, 0}}, kLess},
      {{{A, 3}, {B, 1}}, {{A, 3}, {B, 1}}, kEqual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.l.debug() + " vs " + c.r.debug());
    EXPECT_EQ(partial_ordering_name(c.l.partial_cmp(c.r)), partial_ordering_name(c.want));
  }
}

TEST(Summary, DescendsMergeContains) {
  Summary s{{A, 3}, {B, 1}};
  EXPECT_TRUE(s.descends(Summary{{A, 2}}));
  EXPECT_TRUE(s.descends(s));
  EXPECT_FALSE(Summary({{A, 3}}).descends(Summary{{A, 3}, {B, 0}}));

  Summary m{{A, 3}};
  EXPECT_TRUE(m.merge(Summary{{A, 2}, {B, 1}}));
  EXPECT_EQ(m, (Summary{{A, 3}, {B, 1}}));
  EXPECT_FALSE(m.merge(Summary{{A, 2}, {B, 1}}));

  Summary c{{A, 5}};
  EXPECT_TRUE(c.contains(Dot(A, 5)));
  EXPECT_TRUE(c.contains(Dot(A, 1)));
  EXPECT_FALSE(c.contains(Dot(A, 6)));
  EXPECT_FALSE(c.contains(Dot(B, 1)));
  EXPECT_FALSE(c.contains(Dot(B, 0)));  // no entry covers nothing
}

// Small summaries are scanned and larger ones searched: both answer alike, also for actors that
// are absent, longer or shorter than the held ones, and for the empty actor of the zero dot.
TEST(Summary, ContainsOnEitherSideOfTheScan) {
  const ActorId short_form = ActorId::from_siteid32_epoch64(1, 1);
  for (std::uint64_t n : {1, 8, 9, 20}) {
    SCOPED_TRACE(n);
    Summary s;
    for (std::uint64_t i = 1; i <= n; ++i) s.set(actor(i), 10 * i);
    for (std::uint64_t i = 1; i <= n; ++i) {
      EXPECT_TRUE(s.contains(dot(i, 10 * i)));
      EXPECT_TRUE(s.contains(dot(i, 0)));
      EXPECT_FALSE(s.contains(dot(i, 10 * i + 1)));
    }
    EXPECT_FALSE(s.contains(dot(n + 1, 1)));
    EXPECT_FALSE(s.contains(Dot(short_form, 1)));
    EXPECT_FALSE(s.contains(Dot::zero()));
    s.set(short_form, 3);
    EXPECT_TRUE(s.contains(Dot(short_form, 3)));
    EXPECT_FALSE(s.contains(Dot(short_form, 4)));
    EXPECT_TRUE(s.contains(dot(1, 10)));
  }
}

TEST(Summary, IncUnderTheHybridClock) {
  Summary empty;
  std::uint64_t before = g_clock().last();
  std::uint64_t t = empty.inc(A);
  EXPECT_GT(t, before);
  EXPECT_EQ(empty.get(A), t);

  // A counter far above the wall clock is not adopted by the process clock: another actor's
  // next one follows the clock, while the actor's own counter still bounds its next one.
  std::uint64_t far = hlc_timestamp(kHlcPhysicalMax / 2, 100);
  Summary s{{B, far}};
  const std::uint64_t a = s.inc(A);
  EXPECT_GT(a, t);
  EXPECT_LT(a, far);
  EXPECT_EQ(s.get(A), a);
  EXPECT_EQ(s.inc(B), far + 1);
  EXPECT_EQ(s.inc(B), far + 2);
  EXPECT_LT(g_clock().last(), far);

  // observe() alone feeds the largest counter into the process clock when it is near the wall
  // clock.
  std::uint64_t later = hlc_timestamp(time::wall_clock() + 200'000, 3);
  Summary{{A, 1}, {B, later}}.observe();
  EXPECT_GE(g_clock().last(), later);
  const std::uint64_t after = g_clock().next();
  EXPECT_GT(after, later);
  Summary().observe();  // nothing to feed
  EXPECT_EQ(g_clock().next(), after + 1);
}

// Counters are outside data: a peer's summary may hold the largest one, for any actor, ours
// included. Later writes still get distinct, growing timestamps from the process clock, and an
// actor whose own counter is at the end keeps it instead of ending the process.
TEST(Summary, TheLargestCounterFromAPeerEndsNothing) {
  const std::uint64_t top = ~std::uint64_t{0};
  Summary{{B, top}}.observe();
  Summary remote{{B, top}};
  Summary local;
  const std::uint64_t first = local.inc(A);
  const std::uint64_t second = local.inc(A);
  EXPECT_LT(first, top);
  EXPECT_GT(second, first);
  EXPECT_LT(remote.inc(A), top);
  EXPECT_EQ(remote.inc(B), top);

  for (ClockMode mode : {ClockMode::Hybrid, ClockMode::Logical}) {
    Summary own{{A, top}};
    own.set_clock_mode(mode);
    EXPECT_EQ(own.inc(A), top) << clock_mode_name(mode);
    EXPECT_EQ(own.get(A), top);
    const std::uint64_t b = own.inc(B);
    EXPECT_EQ(b, mode == ClockMode::Logical ? 1u : g_clock().last()) << clock_mode_name(mode);
  }
}

TEST(Summary, IncUnderTheLogicalClockCountsPerActor) {
  Summary s;
  s.set_clock_mode(ClockMode::Logical);
  EXPECT_EQ(s.inc(A), 1u);
  EXPECT_EQ(s.inc(A), 2u);
  EXPECT_EQ(s.inc(B), 1u);
  EXPECT_EQ(s.debug(), "Summary({" + A.debug() + ": 2, " + B.debug() + ": 1}, Logical)");
  Summary h{{A, 2}, {B, 1}};
  EXPECT_EQ(s, h);  // the mode takes no part in equality
}

TEST(Summary, Debug) {
  Summary s{{ActorId::from_siteid32_epoch64(5, 1), 7}};
  EXPECT_EQ(s.debug(), "Summary({E:1 S:5: 7}, Hybrid)");
  EXPECT_EQ(Summary().debug(), "Summary({}, Hybrid)");
}

TEST(SummaryRecord, FormsAndRepeatedActors) {
  Summary s{{B, 9}, {A, 300}};
  // Entries in actor order, each a dot.
  EXPECT_EQ(hex(testing::cbor_of(s)), "82824489050303"
                                      "19012c"
                                      "824489050503"
                                      "09");
  EXPECT_EQ(testing::json_of(s), "[[\"iQUDAw\",300],[\"iQUFAw\",9]]");
  EXPECT_EQ(hex(testing::cbor_of(Summary())), "80");
  EXPECT_EQ(testing::json_of(Summary()), "[]");

  auto bytes = testing::cbor_of(s);
  auto back = testing::read_all(bytes, [](cbor::Reader& r) { return read_summary(r); });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->clock_mode(), ClockMode::Hybrid);
  EXPECT_EQ(read_summary_json(testing::json_item(testing::json_of(s))), s);
  auto jv = to_json_value(s);
  ASSERT_TRUE(jv);
  EXPECT_EQ(read_summary_json(*jv), s);

  // A repeated actor keeps its last counter.
  EXPECT_EQ(read_summary_json(testing::json_item("[[\"iQUDAw\",9],[\"iQUDAw\",4]]")), (Summary{{A, 4}}));
  auto dup = unhex("9f 824489050303 09 824489050303 04 ff");  // indefinite array
  EXPECT_EQ(testing::read_all(dup, [](cbor::Reader& r) { return read_summary(r); }), (Summary{{A, 4}}));

  EXPECT_EQ(read_summary_json(testing::json_item("{}")).error().kind, cbor::ErrorKind::InvalidType);
  auto not_seq = unhex("a0");
  EXPECT_EQ(testing::read_all(not_seq, [](cbor::Reader& r) { return read_summary(r); }).error().kind,
            cbor::ErrorKind::InvalidType);
  auto bad_elem = unhex("81 8144 89050303");
  EXPECT_EQ(testing::read_all(bad_elem, [](cbor::Reader& r) { return read_summary(r); }).error().kind,
            cbor::ErrorKind::InvalidLength);

  // An empty actor is refused on reading as on writing, whatever its counter.
  for (std::string_view h : {"81 824001", "81 824000", "82 824489050303 01 824001"}) {
    auto b = unhex(h);
    EXPECT_EQ(testing::read_all(b, [](cbor::Reader& r) { return read_summary(r); }).error().kind,
              cbor::ErrorKind::InvalidValue)
        << h;
  }
  for (std::string_view j : {"[[\"\",1]]", "[[\"\",0]]"}) {
    EXPECT_EQ(read_summary_json(testing::json_item(j)).error().kind, cbor::ErrorKind::InvalidValue) << j;
    EXPECT_EQ(read_summary_json(boost::json::parse(j)).error().kind, cbor::ErrorKind::InvalidValue) << j;
  }

  Summary with_empty{{ActorId(), 1}};
  cbor::Writer w;
  EXPECT_EQ(write_cbor(w, with_empty).error().message, "Can't serialize empty ActorId");
  EXPECT_EQ(w.size(), 0u);
}

TEST(SummaryRecord, CborMatchesAnOutsideDecoder) {
  Summary s{{A, 1}, {B, ~std::uint64_t{0}}, {ActorId::from_siteid32_epoch64(7, 9), 65536}};
  test_support::TempDir tmp("zelto-summary");
  const auto path = tmp.file("summary.cbor");
  test_support::write_file(path, testing::cbor_of(s));
  int status = 0;
  std::string out = test_support::run_python_status(
      "import cbor2,sys; v=cbor2.load(open(sys.argv[1],'rb')); "
      "print(';'.join(e[0].hex()+'='+str(e[1]) for e in v))\n", path.string(), &status);
  ASSERT_EQ(status, 0) << out;
  std::string want;
  for (const auto& [a, c] : s) want += (want.empty() ? "" : ";") + hex(a.as_ref()) + "=" + std::to_string(c);
  EXPECT_EQ(out, want + "\n");
}

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK
// partial_cmp is a partial order consistent with descends, and merge is the least upper bound.
TEST(SummaryProperties, PartialOrder) {
  testing::check_property([] {
    auto a = *testing::gen_summary();
    auto b = *testing::gen_summary();
    auto c = *testing::gen_summary();
    auto leq = [](const Summary& x, const Summary& y) {
      auto o = x.partial_cmp(y);
      return o && *o != std::weak_ordering::greater;
    };
    RC_ASSERT(a.partial_cmp(a) == PartialOrdering(std::weak_ordering::equivalent));
    // Antisymmetry, and Equal exactly for equal summaries.
    RC_ASSERT((leq(a, b) && leq(b, a)) == (a == b));
    // The reverse comparison is the reverse answer.
    auto ab = a.partial_cmp(b), ba = b.partial_cmp(a);
    RC_ASSERT(ab.has_value() == ba.has_value());
    if (ab) {
      bool mirrored = std::is_eq(*ab) ? std::is_eq(*ba) : (std::is_lt(*ab) == std::is_gt(*ba));
      RC_ASSERT(mirrored);
    }
    // Transitivity.
    if (leq(a, b) && leq(b, c)) RC_ASSERT(leq(a, c));
    // descends is >=.
    RC_ASSERT(a.descends(b) == leq(b, a));
    // Pointwise meaning: a <= b iff every actor of a is in b at least as high.
    bool pointwise = true;
    for (const auto& [actor, n] : a) {
      auto m = b.get(actor);
      pointwise = pointwise && m && *m >= n;
    }
    RC_ASSERT(leq(a, b) == pointwise);
  });
}

TEST(SummaryProperties, MergeIsTheLeastUpperBound) {
  testing::check_property([] {
    auto a = *testing::gen_summary();
    auto b = *testing::gen_summary();
    Summary ab = a, ba = b;
    bool changed = ab.merge(b);
    ba.merge(a);
    RC_ASSERT(ab == ba);
    RC_ASSERT(changed == !a.descends(b));
    RC_ASSERT(ab.descends(a) && ab.descends(b));
    Summary again = ab;
    RC_ASSERT(!again.merge(b));
    RC_ASSERT(again == ab);
    // Any summary above both is above the merge.
    auto c = *testing::gen_summary();
    if (c.descends(a) && c.descends(b)) RC_ASSERT(c.descends(ab));
  });
}

TEST(SummaryProperties, CborRoundTrip) {
  testing::check_property([] {
    auto a = *testing::gen_summary(6, 1u << 20);
    auto bytes = testing::cbor_of(a);
    auto back = testing::read_all(bytes, [](cbor::Reader& r) { return read_summary(r); });
    RC_ASSERT(back.has_value());
    RC_ASSERT(*back == a);
  });
}
#endif

}  // namespace
}  // namespace zelto::crdt::summary_test
