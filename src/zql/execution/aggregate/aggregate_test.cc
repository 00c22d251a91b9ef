/*
 * Checks aggregate results by their debug text, which tells U64 2 from F64 2.0. Most tests feed
 * values straight into accept; the last two run process on a one-worker runtime with a fake store,
 * so that the argument is really evaluated against a row. Between them, add_values is tested by
 * itself, the DISTINCT set is given two values with one hash stream, and float sums are compared
 * with those of a python3 process, which the machine must provide.
 */
#include "zql/execution/aggregate/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/test_util.h"
#include "test_support/run.h"
#include "types/ids/document_id.h"
#include "types/value/value_hash.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/execution_context.h"
#include "zql/value/item.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution::aggregate {
namespace {

using types::Value;
using zql_shared::EvalValue;
using zql_shared::ScalarExpr;
using Kind = Aggregate::Kind;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// One-letter builders, so that each table row shows the variant of its numbers as well as their
// size.
Value U(std::uint64_t n) { return Value::u64(n); }
Value I(std::int64_t n) { return Value::i64(n); }
Value F(double x) { return Value::f64(x); }

// Goes through from, since the constructor is private. The default argument is a placeholder for
// tests that call accept and so never evaluate it.
Aggregate make(Kind kind, bool distinct, ScalarExpr arg = ScalarExpr::field({"x"})) {
  plan::group_by::AsyncAggregate p;
  p.function = kind;
  p.distinct = distinct;
  p.expr = std::move(arg);
  return Aggregate::from("agg", p);
}

// The result after feeding `inputs` (nullopt = MISSING), as its debug text, which shows the variant.
std::string fold(Kind kind, bool distinct, const std::vector<std::optional<Value>>& inputs) {
  Aggregate a = make(kind, distinct);
  for (const auto& v : inputs) a.accept(v ? EvalValue(*v) : EvalValue::missing());
  return a.result().debug_string();
}

std::string text(const Value& v) { return v.debug_string(); }

// expect_missing is a flag of its own because expected is a Value, and MISSING is a state of
// EvalValue rather than a Value.
struct Case {
  const char* what;
  Kind kind;
  bool distinct;
  std::vector<std::optional<Value>> inputs;
  Value expected;  // ignored when expect_missing
  bool expect_missing = false;
};

// The expected variant is part of each case: a result of U64 3 does not match F64 3.0.
TEST(AggregateTest, ResultsOverValueSequences) {
  const std::nullopt_t M = std::nullopt;
  // NULL is a value where MISSING is none: min over NULL alone gives NULL, min over MISSING alone
  // gives MISSING.
  const Value N = Value::null();
  // Some rows traced: sum distinct over 2, 2, 3, 2.0 keeps three elements, because F64 2.0 is not
  // U64 2, and gives F64 7. Avg distinct over 2, 2, 4 divides 6 by 2. Median distinct over 1, 1, 5
  // averages 1 and 5 to 3, while without DISTINCT the middle of the three is 1. U64 max plus the
  // smallest I64 is 2^64 - 1 - 2^63 = 2^63 - 1, which fits and stays an exact U64.
  const std::vector<Case> cases = {
      // No usable value: count gives 0, everything else MISSING.
      {"count of nothing", Kind::Count, false, {}, U(0)},
      {"count distinct of nothing", Kind::Count, true, {M, M}, U(0)},
      {"sum of nothing", Kind::Sum, false, {}, {}, true},
      {"sum of missing", Kind::Sum, false, {M, M}, {}, true},
      {"sum distinct of nothing", Kind::Sum, true, {}, {}, true},
      {"min of nothing", Kind::Min, false, {M}, {}, true},
      {"max of nothing", Kind::Max, false, {}, {}, true},
      {"avg of nothing", Kind::Avg, false, {}, {}, true},
      {"avg distinct of nothing", Kind::Avg, true, {}, {}, true},
      {"mid of nothing", Kind::Mid, false, {}, {}, true},
      {"median of nothing", Kind::Median, false, {M}, {}, true},
      // count skips MISSING, NULL and false.
      {"count skips missing null false", Kind::Count, false,
       {U(1), M, N, Value(false), Value(true), Value("s"), Value::array(), Value::object(), Value::binary("b")}, U(6)},
      {"count distinct tells variants apart", Kind::Count, true, {U(1), U(1), F(1.0)}, U(2)},
      {"count distinct of equal strings", Kind::Count, true, {Value("a"), Value("a")}, U(1)},
      {"count distinct of I64 and U64 one", Kind::Count, true, {U(1), Value::array({I(-1)}), Value::array({F(-1.0)})},
       U(3)},
      {"count distinct of NaNs and zeros", Kind::Count, true, {F(std::nan("")), F(-std::nan("")), F(0.0), F(-0.0)},
       U(2)},
      // sum and its integer kinds.
      {"sum U64 and negative I64", Kind::Sum, false, {U(1), I(-3)}, I(-2)},
      {"sum negative I64 and U64", Kind::Sum, false, {I(-3), U(5)}, U(2)},
      {"sum two I64 to non-negative", Kind::Sum, false, {I(-3), I(5)}, U(2)},
      {"sum single I64 stays I64", Kind::Sum, false, {I(5)}, I(5)},
      {"sum distinct single I64 becomes U64", Kind::Sum, true, {I(5)}, U(5)},
      {"sum distinct", Kind::Sum, true, {U(2), U(2), U(3), F(2.0)}, F(7.0)},
      {"sum U64 carry gives F64", Kind::Sum, false, {U(kU64Max), U(1)}, F(18446744073709551616.0)},
      {"sum I64 overflow gives F64", Kind::Sum, false, {I(kI64Min), I(-1)}, F(-9223372036854775809.0)},
      {"sum U64 and I64 max carries", Kind::Sum, false, {U(kU64Max), Value(kI64Max)}, F(2.7670116110564327e19)},
      {"sum U64 with smallest I64", Kind::Sum, false, {U(0), I(kI64Min)}, I(kI64Min)},
      {"sum one with smallest I64 is exact", Kind::Sum, false, {U(1), I(kI64Min)}, I(kI64Min + 1)},
      {"sum U64 above smallest I64 magnitude", Kind::Sum, false, {U(kU64Max), I(kI64Min)}, U(kI64Max)},
      {"sum ignores non-numbers", Kind::Sum, false, {Value("a"), U(2), N, Value(true), U(3)}, U(5)},
      {"sum of strings is missing", Kind::Sum, false, {Value("a"), Value("b")}, {}, true},
      {"sum with a float", Kind::Sum, false, {U(1), F(0.5)}, F(1.5)},
      // min and max under the query collation: NULL after everything.
      {"max over number and null", Kind::Max, false, {U(3), N}, N},
      {"min over number and null", Kind::Min, false, {U(3), N}, U(3)},
      {"min over null alone", Kind::Min, false, {N}, N},
      {"max over mixed kinds", Kind::Max, false, {U(1), Value("a")}, Value("a")},
      {"min over mixed signs", Kind::Min, false, {U(1), I(-4), F(0.5)}, I(-4)},
      {"min of equal numbers keeps first variant", Kind::Min, false, {F(2.0), U(2)}, F(2.0)},
      {"max of equal numbers keeps first variant", Kind::Max, false, {U(2), F(2.0)}, U(2)},
      {"min ignores missing", Kind::Min, false, {M, Value(false), U(1)}, Value(false)},
      // avg.
      {"avg to fraction", Kind::Avg, false, {U(1), U(2)}, F(1.5)},
      {"avg whole positive", Kind::Avg, false, {U(2), U(4)}, U(3)},
      {"avg whole negative", Kind::Avg, false, {I(-2), I(-4)}, I(-3)},
      {"avg zero is I64", Kind::Avg, false, {U(0), U(0)}, I(0)},
      {"avg distinct", Kind::Avg, true, {U(2), U(2), U(4)}, U(3)},
      {"avg ignores non-numbers", Kind::Avg, false, {U(2), Value("x"), N, U(4)}, U(3)},
      {"avg past U64 saturates", Kind::Avg, false, {F(1e300)}, U(kU64Max)},
      {"avg of infinities", Kind::Avg, false, {F(-INFINITY)}, I(kI64Min)},
      {"avg of NaN", Kind::Avg, false, {F(std::nan(""))}, F(std::nan(""))},
      // mid.
      {"mid fraction", Kind::Mid, false, {U(1), U(4), U(2)}, F(2.5)},
      {"mid equal", Kind::Mid, false, {U(2), U(2)}, U(2)},
      {"mid mixed signs", Kind::Mid, false, {I(-7), U(3)}, I(-2)},
      {"mid ignores non-numbers", Kind::Mid, false, {Value("z"), U(4), N, U(8)}, U(6)},
      // median.
      {"median even count", Kind::Median, false, {U(1), U(2), U(3), U(4)}, F(2.5)},
      {"median even whole", Kind::Median, false, {U(3), U(1)}, U(2)},
      {"median single float is a copy", Kind::Median, false, {F(2.0)}, F(2.0)},
      {"median odd with repeats", Kind::Median, false, {U(1), U(1), U(5)}, U(1)},
      {"median distinct", Kind::Median, true, {U(1), U(1), U(5)}, U(3)},
      {"median even inside one key", Kind::Median, false, {U(7), U(7), U(7), U(1)}, U(7)},
      {"median counts equal numbers as one key", Kind::Median, false, {U(1), F(1.0), U(9)}, U(1)},
      {"median ignores non-numbers", Kind::Median, false, {Value("a"), U(4), N, Value(true)}, U(4)},
  };
  for (const Case& c : cases) {
    const std::string want = c.expect_missing ? "MISSING" : text(c.expected);
    EXPECT_EQ(fold(c.kind, c.distinct, c.inputs), want) << c.what;
  }
}

// Two different arrays whose stable hash streams are the same byte for byte: a binary's length
// follows its contents, so a binary can swallow what follows it in the other array. DISTINCT
// must still count them as two values.
TEST(AggregateTest, DistinctTellsApartValuesWithTheSameHashStream) {
  // Eight bytes, lowest first: the form in which a length or kind tag has to appear inside the
  // contents to pass for a real one in the stream.
  auto u64 = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
  };
  const std::string kind_string = u64(static_cast<std::uint64_t>(types::ValueKind::String));
  const std::string p = "ab", t = "c", tail = "d";
  // These 2 + 8 + 8 + 1 = 19 bytes are "ab", the length 2, the String tag and "c". In a they arise
  // from the binary, its length and the start of the string; in b they are all contents of the
  // binary. The 19 embedded in a's string then falls where b's stream has the length of its
  // binary, and the tag and "d" after it line up too.
  const std::string longer_p = p + u64(p.size()) + kind_string + t;
  const Value a(Value::Array{Value::binary(p), Value(t + u64(longer_p.size()) + kind_string + tail)});
  const Value b(Value::Array{Value::binary(longer_p), Value(tail)});
  // Both conditions are needed: only values that differ while their streams agree make the inserts
  // below depend on the comparison within a bucket.
  ASSERT_NE(a, b);
  ASSERT_EQ(types::stable_hash_stream(a), types::stable_hash_stream(b));

  DistinctValues set;
  EXPECT_TRUE(set.insert(a));
  // The same stream under the same seed gives the same hash, so only same_element can tell b from
  // a here.
  EXPECT_TRUE(set.insert(b));
  EXPECT_FALSE(set.insert(b));
  EXPECT_EQ(set.size(), 2u);
  // Floats keep their canonical identity: every NaN is one element, and so are 0.0 and -0.0.
  EXPECT_TRUE(set.insert(Value(std::nan(""))));
  EXPECT_FALSE(set.insert(Value(-std::nan(""))));
  EXPECT_TRUE(set.insert(Value(0.0)));
  EXPECT_FALSE(set.insert(Value(-0.0)));
  // U64 0 is a new element although F64 0.0 is already present, because the variant counts.
  EXPECT_TRUE(set.insert(Value::u64(0)));
}

// Mixed pairs appear in both orders, since add_values finds its U64 and I64 by type and not by
// position: 5 + -7 and -7 + 5 both give I64 -2. With non-numbers the order does matter: the left
// operand comes back unchanged and a right one is ignored.
TEST(AggregateTest, AddValues) {
  struct AddCase {
    Value a, b, want;
  };
  // In the overflow rows the operands are rounded to doubles before they are added. I64 max
  // becomes 2^63, and adding 1 is lost in the spacing of doubles there, so exactly 2^63 is
  // expected.
  const std::vector<AddCase> cases = {
      {U(2), U(3), U(5)},
      {U(kU64Max), U(1), F(18446744073709551616.0)},
      {U(5), I(7), U(12)},
      {I(7), U(5), U(12)},
      {U(5), I(-7), I(-2)},
      {I(-7), U(5), I(-2)},
      {U(7), I(-7), U(0)},
      {I(kI64Max), I(1), F(9223372036854775808.0)},
      {I(-1), I(-2), I(-3)},
      {U(1), F(0.25), F(1.25)},
      {Value("a"), U(1), Value("a")},
      {U(1), Value("a"), U(1)},
      {Value::null(), Value(true), Value::null()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(add_values(c.a, c.b)), text(c.want)) << text(c.a) << " + " << text(c.b);
  }
}

TEST(AggregateTest, ResultIsRepeatableAndNameIsKept) {
  Aggregate a = make(Kind::Sum, true);
  EXPECT_EQ(a.name(), "agg");
  // Adds 0, 1 and 2, which sum to 3. The later 4 must bring the result to 7, which shows that
  // reading a result neither consumes nor freezes the state.
  for (int i = 0; i < 3; ++i) a.accept(EvalValue(U(static_cast<std::uint64_t>(i))));
  EXPECT_EQ(a.result().debug_string(), text(U(3)));
  EXPECT_EQ(a.result().debug_string(), text(U(3)));
  a.accept(EvalValue(U(4)));
  EXPECT_EQ(a.result().debug_string(), text(U(7)));
}

// Exact float sums and averages, checked against Python's own float arithmetic (which adds
// left to right in IEEE doubles, as the aggregates do without DISTINCT).
TEST(AggregateTest, FloatSumsMatchPython) {
  // Chosen so that the order of additions shows. The first three add up to about 0.6, which
  // vanishes next to 1e16, where doubles are 2 apart; -1e16 then brings the sum back to 0. A
  // summation that reordered or corrected its terms would keep the 0.6.
  const std::vector<double> xs = {0.1, 0.2, 0.3, 1e16, -1e16, 3.3, 1.0 / 3.0, 2.5e-8};
  Aggregate sum = make(Kind::Sum, false);
  Aggregate avg = make(Kind::Avg, false);
  std::string py = "import sys\nxs=[";
  for (double x : xs) {
    sum.accept(EvalValue(F(x)));
    avg.accept(EvalValue(F(x)));
    char buf[64];
    // The %a format writes the double exactly in hexadecimal, so no decimal rounding comes between
    // the two sides. The single quotes matter, because the whole script is passed to the shell
    // inside double quotes.
    std::snprintf(buf, sizeof buf, "float.fromhex('%a'),", x);
    py += buf;
  }
  // The loop is written out because the built-in sum of some Python releases compensates for
  // rounding, which add_values does not. The line break after the loop keeps the prints out of its
  // body.
  py += "]\ns=0.0\nfor x in xs: s+=x\nprint(s.hex()); print((s/len(xs)).hex())\n";
  const auto out = test_support::run("python3 -c \"" + py + "\"");
  ASSERT_TRUE(out.has_value());
  const auto nl = out->find('\n');
  ASSERT_NE(nl, std::string::npos);
  // strtod reads the hexadecimal form back exactly, and on the second line it stops at the
  // trailing newline.
  const double want_sum = std::strtod(out->substr(0, nl).c_str(), nullptr);
  const double want_avg = std::strtod(out->substr(nl + 1).c_str(), nullptr);
  // The first value is taken as it is, then each later one added: the same order as Python's
  // 0.0 + x0 + x1 ... since 0.0 + x0 == x0.
  EXPECT_EQ(text(*sum.result().get()), text(F(want_sum)));
  EXPECT_EQ(text(*avg.result().get()), text(F(want_avg)));
}

std::shared_ptr<ExecutionContext> make_context() {
  RequestIdentity identity;
  identity.app_id = "app";
  identity.statement = "SELECT * FROM c";
  return ExecutionContext::create(request::testing::blank_request(), std::move(identity),
                                  std::make_shared<access::testing::FakeStoreAccess>(), {});
}

// The runtime is a static inside a template, so each result type T gets one of its own, built at
// the first call and reused by later ones.
template <class T>
T block_on(runtime::Task<T> task) {
  static runtime::Runtime rt = runtime::testing::make_runtime(1);
  return rt.block_on(std::move(task));
}

TEST(AggregateTest, ProcessEvaluatesTheArgumentAgainstTheRow) {
  const auto ctx = make_context();
  const auto id = *types::DocumentId::try_from_value(Value("d1"));
  std::vector<value::Item> rows;
  // Three rows: x is 2, x is absent, x is -5. The sum is 2 + -5 = -3, the count of x is 2 and the
  // count of the literal is 3.
  for (const auto& x : {std::optional<Value>(U(2)), std::optional<Value>(), std::optional<Value>(I(-5))}) {
    Value::Object o;
    // Leaving the member out makes the argument MISSING for that row; storing NULL would be a
    // different case.
    if (x) o.emplace("x", *x);
    rows.push_back(value::Item::new_from_object_with_id(id, "c", std::move(o)));
  }
  Aggregate sum = make(Kind::Sum, false, ScalarExpr(ScalarExpr::BindingRef{"c", "x"}));
  Aggregate count_field = make(Kind::Count, false, ScalarExpr(ScalarExpr::BindingRef{"c", "x"}));
  // A literal true is accepted for every row without looking at it, so the row without x counts as
  // well.
  Aggregate count_star = make(Kind::Count, false, ScalarExpr::literal(Value(true)));
  for (const auto& row : rows) {
    for (Aggregate* a : {&sum, &count_field, &count_star}) {
      auto r = block_on(a->process(row, *ctx));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
  EXPECT_EQ(sum.result().debug_string(), text(I(-3)));
  EXPECT_EQ(count_field.result().debug_string(), text(U(2)));
  EXPECT_EQ(count_star.result().debug_string(), text(U(3)));
}

TEST(AggregateTest, EvaluationErrorLeavesTheStateUnchanged) {
  const auto ctx = make_context();
  const auto id = *types::DocumentId::try_from_value(Value("d1"));
  Value::Object o;
  o.emplace("x", U(4));
  const value::Item row = value::Item::new_from_object_with_id(id, "c", std::move(o));
  // A store-backed call that no registry of this context type provides.
  const auto f = zql_shared::functions::FuncName::lookup("abs", true);
  ASSERT_TRUE(f.has_value());
  Aggregate good = make(Kind::Sum, false, ScalarExpr(ScalarExpr::BindingRef{"c", "x"}));
  Aggregate bad = make(Kind::Sum, false, ScalarExpr(ScalarExpr::AsyncFunction{*f, {ScalarExpr::literal(U(1))}}));
  // Succeeds with the same row and context, so the failure that follows comes from the other
  // aggregate's argument.
  ASSERT_TRUE(block_on(good.process(row, *ctx)).has_value());
  EXPECT_FALSE(block_on(bad.process(row, *ctx)).has_value());
  // MISSING shows that the failed call stored nothing: a sum that had taken any number would
  // return one.
  EXPECT_EQ(bad.result().debug_string(), "MISSING");
  EXPECT_EQ(good.result().debug_string(), text(U(4)));
}

}  // namespace
}  // namespace zelto::zql::execution::aggregate
