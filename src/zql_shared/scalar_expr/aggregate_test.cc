/*
 * Tests how aggregates are recognised from call names, printed, ordered and hashed, and how they
 * are collected from nested expressions. The helpers agg and lit build small trees by hand, so no
 * parser is involved. The extraction cases run both ways, with a set that gathers the aggregates
 * and with a bare probe that only reports whether one exists, and the two answers must agree. A
 * last part reuses one set over several expressions to check what counts as the same aggregate.
 */
#include "zql_shared/scalar_expr/aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelto::zql_shared {
namespace {

using types::Value;
using SE = ScalarExpr;
using Kind = Aggregate::Kind;

SE agg(Kind k, SE arg, bool distinct = false) { return SE(SE::Aggregate{Aggregate{k, std::move(arg), distinct}}); }
SE lit(Value v) { return SE::literal(std::move(v)); }

TEST(AggregateTest, FromCall) {
  struct Case {
    std::vector<std::string> name;
    std::optional<Kind> want;
  };
  const Case cases[] = {
      {{"COUNT"}, Kind::Count}, {{"Median"}, Kind::Median}, {{"avg"}, Kind::Avg}, {{"sUm"}, Kind::Sum},
      {{"min"}, Kind::Min},     {{"MAX"}, Kind::Max},       {{"mid"}, Kind::Mid},
      {{"counts"}, std::nullopt}, {{"x", "count"}, std::nullopt}, {{"count", "x"}, std::nullopt},
      {{}, std::nullopt}, {{"lower"}, std::nullopt},
      // Full Unicode lower-casing: the Kelvin sign lower-cases to k, not to itself.
      {{"\xE2\x84\xAA"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Aggregate::from_call(c.name, true);
    // The assertion ends the test on a mismatch, so after the next line both optionals are known
    // to hold a value and may be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.name.empty() ? "" : c.name.front());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.want);
    EXPECT_TRUE(got->distinct);
    // from_call sees only the name, so the argument is still the placeholder at this point.
    EXPECT_EQ(got->arg, SE(SE::Missing{}));
  }
  EXPECT_FALSE(Aggregate::from_call(std::vector<std::string>{"count"}, false)->distinct);
}

TEST(AggregateTest, NamesAndIdentity) {
  const SE a = SE::field({"a"});
  const Aggregate plain{Kind::Count, a, false};
  const Aggregate distinct{Kind::Count, a, true};
  EXPECT_EQ(plain.name(), "count(`a`)");
  EXPECT_EQ(distinct.name(), "count(distinct`a`)");
  EXPECT_EQ((Aggregate{Kind::Count, lit(Value(true)), false}).name(), "count(true)");
  // The inner parentheses belong to the printed comparison, the outer ones to the aggregate's
  // name.
  EXPECT_EQ((Aggregate{Kind::Avg, SE::comparison("=", a, lit(Value(1))), false}).name(), "avg((`a` = 1))");
  EXPECT_NE(plain, distinct);
  EXPECT_LT(plain, distinct);
  // Holds because the distinct flag is itself fed to the hash; kind and argument are equal here.
  EXPECT_NE(AggregateHash{}(plain), AggregateHash{}(distinct));
  EXPECT_EQ(plain, (Aggregate{Kind::Count, SE::field({"a"}), false}));
  // Kind outranks the other parts: Count sorts before Sum although its argument 9 is larger than 1
  // and its distinct flag is set.
  EXPECT_LT((Aggregate{Kind::Count, lit(Value(9)), true}), (Aggregate{Kind::Sum, lit(Value(1)), false}));
}

TEST(AggregateTest, Extraction) {
  const SE a = SE::field({"a"});
  const SE count_a = agg(Kind::Count, a);
  const SE sum_a = agg(Kind::Sum, a);
  struct Case {
    std::string_view what;
    SE expr;
    std::vector<std::string> want;  // names, sorted
  };
  const Case cases[] = {
      {"none", SE(SE::And{{a, lit(Value(true))}}), {}},
      {"the same aggregate twice is kept once",
       SE(SE::DynamicArrayLiteral{{count_a, SE::comparison("<", count_a, sum_a)}}), {"count(`a`)", "sum(`a`)"}},
      {"inside a path's base", SE(SE::ValuePath{count_a, {PathStep::field("x")}}), {"count(`a`)"}},
      {"in a path position",
       SE(SE::ValuePath{a, {PathStep::index(agg(Kind::Count, SE::field({"b"})))}}), {"count(`b`)"}},
      {"not in an aggregate's argument", agg(Kind::Max, agg(Kind::Min, a)), {"max(min(`a`))"}},
      {"case branches", [&] {
         // Built in steps inside a lambda, with one aggregate in a THEN value and another in ELSE,
         // so that missing either branch would show in the names.
         SE::Case c;
         c.when_then.push_back({Box<SE>(lit(Value(true))), Box<SE>(sum_a)});
         c.case_else = Box<SE>(count_a);
         return SE(std::move(c));
       }(),
       {"count(`a`)", "sum(`a`)"}},
      {"search conditions",
       SE(SE::ArraySearch{ArraySearchOp::Any, std::nullopt, "v", false, a, SE::comparison(">", count_a, lit(Value(1)))}),
       {"count(`a`)"}},
      {"transform parts",
       SE(SE::ArrayObjectTransform{Box<SE>(sum_a), a, std::nullopt, "v", a, Box<SE>(count_a), false}),
       {"count(`a`)", "sum(`a`)"}},
      {"like escape", SE(SE::Like{a, a, Box<SE>(count_a), lit(Value(false)), lit(Value(false))}), {"count(`a`)"}},
      {"in expr", SE(SE::InExpr(a, SE(SE::DynamicArrayLiteral{{sum_a}}))), {"sum(`a`)"}},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, so names found by an earlier one cannot hide a miss.
    AggregateSet set;
    EXPECT_EQ(c.expr.extract_aggregates_to(set), !c.want.empty()) << c.what;
    std::vector<std::string> names;
    for (const auto& x : set) names.push_back(x.name());
    // Sorted so that the comparison does not depend on the set's iteration order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want) << c.what;
    // Without a target the answer is the same and no set is needed.
    AggregateExtractor probe;
    EXPECT_EQ(probe.extract(c.expr), !c.want.empty()) << c.what;
  }
  // A projection and an ORDER BY key over one set: the shared aggregate is collected once.
  AggregateSet set;
  EXPECT_TRUE(count_a.extract_aggregates_to(set));
  // True although nothing new is inserted: the result tells that an aggregate was found, not that
  // the set grew.
  EXPECT_TRUE(SE(SE::Not{count_a}).extract_aggregates_to(set));
  EXPECT_EQ(set.size(), 1u);
  // Equal under the collation, but two values of two kinds under two names.
  for (const auto& v : {Value(std::uint64_t{1}), Value(1.0), Value(-0.0), Value(0.0), Value(std::uint64_t{1})}) {
    // The last literal repeats the first, so five calls add four sums, which with the count
    // already in the set makes the five names expected below.
    EXPECT_TRUE(agg(Kind::Sum, lit(v)).extract_aggregates_to(set));
  }
  std::vector<std::string> names;
  for (const auto& x : set) names.push_back(x.name());
  std::sort(names.begin(), names.end());
  // Plain byte order: '-' comes before '0', and ')' before '.', which puts sum(1) ahead of
  // sum(1.0).
  EXPECT_EQ(names, (std::vector<std::string>{"count(`a`)", "sum(-0.0)", "sum(0.0)", "sum(1)", "sum(1.0)"}));
}

}  // namespace
}  // namespace zelto::zql_shared
