#include "zql/access/planned_span.h"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include "types/value/value_json.h"
#include "types/value/value_ord.h"
#include "zql/planner/span/span_test_util.h"

namespace zelto::zql::planner::span {
namespace {

using namespace testing;

// A join partner's field: known only when the scan runs.
SE by() { return qfld("b", "y"); }

// Two spans and the text of what combining them gives.
struct Case {
  access::PlannedSpan a, b;
  std::string want;
};

TEST(PlannedSpanTest, Intersect) {
  const Case cases[] = {
      {{inc(num(5)), inc(num(5))}, {exc(num(5)), exc(num(10))}, "none"},
      {{inc(num(1)), inc(num(10))}, {inc(num(3)), unb()}, "[3, 10]"},
      {{inc(num(1)), exc(num(5))}, {exc(num(1)), inc(num(5))}, "(1, 5)"},
      // Neither bound can be computed now: nothing is known.
      {{inc(by()), inc(by())}, {inc(by()), inc(by())}, "(-inf, +inf)"},
      // The bound that can be computed now survives, on either side of the call.
      {{inc(by()), inc(by())}, {inc(num(3)), inc(num(3))}, "[3, 3]"},
      {{inc(num(3)), inc(num(3))}, {inc(by()), inc(by())}, "[3, 3]"},
      {{unb(), inc(by())}, {inc(num(1)), unb()}, "[1, `b`.`y`]"},
      {{inc(call("clock", {})), unb()}, {inc(num(1)), unb()}, "[1, +inf)"},
      // Equal values: the exclusive bound wins, whichever expression it has.
      {{inc(call("+", {num(2), num(3)})), unb()}, {exc(num(5)), unb()}, "(5, +inf)"},
      {{exc(call("+", {num(2), num(3)})), unb()}, {exc(num(5)), unb()}, "((2+3), +inf)"},
      // MISSING is above every value.
      {{unb(), exc(missing())}, {inc(missing()), inc(missing())}, "none"},
      {{unb(), exc(missing())}, {inc(null()), unb()}, "[null, MISSING)"},
      // Across kinds by the collation: numbers below strings.
      {{inc(num(1)), unb()}, {unb(), inc(str("a"))}, "[1, \"a\"]"},
      {{inc(str("a")), unb()}, {unb(), inc(num(1))}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(c.a.intersect(c.b)), c.want) << show(c.a) << " and " << show(c.b);
  }
}

TEST(PlannedSpanTest, Union) {
  const Case cases[] = {
      {{inc(num(1)), inc(num(10))}, {inc(num(3)), unb()}, "[1, +inf)"},
      {{unb(), exc(num(5))}, {inc(num(5)), inc(num(7))}, "(-inf, 7]"},
      {{exc(num(3)), exc(num(5))}, {inc(num(3)), inc(num(4))}, "[3, 5)"},
      {{inc(num(3)), inc(num(4))}, {exc(num(3)), exc(num(5))}, "[3, 5)"},
      {{inc(by()), inc(by())}, {inc(by()), inc(by())}, "(-inf, +inf)"},
      {{inc(num(1)), inc(num(2))}, {inc(by()), inc(num(5))}, "(-inf, 5]"},
      // Equal values, same kind: the first span's expression stays.
      {{exc(call("+", {num(2), num(3)})), exc(num(9))}, {exc(num(5)), exc(num(9))}, "((2+3), 9)"},
      {{exc(num(1)), inc(call("+", {num(2), num(3)}))}, {exc(num(1)), inc(num(5))}, "(1, (2+3)]"},
      {{exc(num(1)), exc(num(5))}, {exc(num(1)), inc(num(5))}, "(1, 5]"},
      {{inc(num(1)), inc(num(1))}, {inc(str("a")), inc(str("a"))}, "[1, \"a\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(c.a.union_with(c.b)), c.want) << show(c.a) << " or " << show(c.b);
  }
}

TEST(PlannedSpanTest, BoundsValidOrder) {
  struct Case {
    access::SpanBound low, high;
    bool want;
  };
  const Case cases[] = {
      // The same expression decides without evaluation, even one that cannot be evaluated.
      {inc(by()), inc(by()), true},
      {exc(by()), inc(by()), false},
      {inc(by()), exc(by()), false},
      {exc(by()), exc(by()), false},
      {inc(by()), inc(num(3)), true},  // cannot tell: not empty
      {inc(num(1)), inc(call("+", {num(2), num(3)})), true},
      {inc(num(3)), inc(num(1)), false},
      {inc(num(1)), exc(lit(Value(1.0))), false},
      {unb(), exc(num(0)), true},
      {inc(missing()), inc(missing()), true},
      {inc(null()), inc(num(1)), false},
      {exc(null()), inc(missing()), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access::span_bounds_valid_order(c.low, c.high), c.want) << show(access::PlannedSpan{c.low, c.high});
  }
}

TEST(PlannedSpanTest, PickEvaluatableBound) {
  EXPECT_EQ(show(access::PlannedSpan{access::pick_evaluatable_bound(inc(by()), exc(num(3))), unb()}), "(3, +inf)");
  EXPECT_EQ(show(access::PlannedSpan{access::pick_evaluatable_bound(unb(), inc(num(3))), unb()}), "[3, +inf)");
  EXPECT_TRUE(access::pick_evaluatable_bound(inc(num(2)), inc(num(3))).is_unbounded());
  EXPECT_TRUE(access::pick_evaluatable_bound(inc(by()), inc(call("clock", {}))).is_unbounded());
}

TEST(PlannedSpanTest, ExplainForm) {
  const auto json = [](const access::PlannedSpan& s) { return types::to_json_string(s.to_value_object()); };
  EXPECT_EQ(json({exc(num(5)), unb()}), R"({"low":{"expr":"5","included":false}})");
  EXPECT_EQ(json({}), "{}");
  EXPECT_TRUE(access::PlannedSpan{}.is_unbounded());
  EXPECT_FALSE((access::PlannedSpan{unb(), inc(num(1))}.is_unbounded()));
  // Members in key order: "high" before "low", "expr" before "included".
  EXPECT_EQ(json({inc(str("ab")), exc(by())}),
            R"({"high":{"expr":"`b`.`y`","included":false},"low":{"expr":"\"ab\"","included":true}})");
}

// With literal bounds the plan-time algebra is exact: a value lies in the intersection exactly
// when it lies in both spans, and every value of either span lies in the union.
bool contains(const access::PlannedSpan& s, const zql_shared::SpanValue& v) {
  const auto side = [&](const access::SpanBound& b, bool low) {
    if (b.is_unbounded()) return true;
    auto bound = access::eval(b.value, b.value);
    const auto c = zql_shared::SpanCompare<zql_shared::SpanValue>{}(v, bound->first);
    if (b.kind == access::SpanBound::Kind::Included) return low ? c >= 0 : c <= 0;
    return low ? c > 0 : c < 0;
  };
  return side(s.low, true) && side(s.high, false);
}

rc::Gen<SE> gen_bound_value() {
  return rc::gen::oneOf(rc::gen::map(rc::gen::inRange<std::int64_t>(0, 6), [](std::int64_t n) { return num(n); }),
                        rc::gen::just(missing()), rc::gen::just(null()), rc::gen::just(str("a")));
}
rc::Gen<access::SpanBound> gen_bound() {
  return rc::gen::oneOf(rc::gen::map(gen_bound_value(), [](SE e) { return inc(std::move(e)); }),
                        rc::gen::map(gen_bound_value(), [](SE e) { return exc(std::move(e)); }),
                        rc::gen::just(unb()));
}

RC_GTEST_PROP(PlannedSpanProperty, AlgebraMatchesMembership, ()) {
  const access::PlannedSpan a{*gen_bound(), *gen_bound()};
  const access::PlannedSpan b{*gen_bound(), *gen_bound()};
  const auto both = a.intersect(b);
  const auto either = a.union_with(b);
  for (std::int64_t n = -1; n <= 7; ++n) {
    for (const zql_shared::SpanValue& v :
         {zql_shared::SpanValue(types::ValueOrd(Value(n))), zql_shared::SpanValue(types::ValueOrd(Value(n + 0.5)))}) {
      const bool in_a = contains(a, v), in_b = contains(b, v);
      RC_ASSERT((both && contains(*both, v)) == (in_a && in_b));
      if (in_a || in_b) RC_ASSERT(contains(either, v));
    }
  }
  for (const zql_shared::SpanValue& v : {zql_shared::SpanValue::missing(), zql_shared::SpanValue(types::ValueOrd(Value::null())),
                                         zql_shared::SpanValue(types::ValueOrd(Value("a")))}) {
    const bool in_a = contains(a, v), in_b = contains(b, v);
    RC_ASSERT((both && contains(*both, v)) == (in_a && in_b));
    if (in_a || in_b) RC_ASSERT(contains(either, v));
  }
}

}  // namespace
}  // namespace zelto::zql::planner::span
