/*
 * Checks the orders of Values by running tables of pairs through both total collations, the
 * float-to-integer comparison, the older partial comparison and the query operators. Three small
 * helpers build arrays, objects and byte strings, and each test states the expected order as a
 * sign, a std::partial_ordering or an outcome word. ValueOrd is tested through real hashed and
 * ordered containers, because its equality and its hash have to agree for those to work. The
 * random part uses a fixed seed, so a failing pair comes back on the next run.
 */
#include "types/value/value_ord.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

namespace zelto::types {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value arr(std::initializer_list<Value> l) { return Value::array(Value::Array(l)); }
Value obj(std::initializer_list<std::pair<const std::string, Value>> l) { return Value::object(Value::Object(l)); }
// A plain literal converts to the view by its terminating zero, so bytes after a \x00 would be
// lost. Such a row needs a view with an explicit length.
Value bin(std::string_view s) { return Value::binary(s); }

// As a plain number, the order of swapped operands can be checked by negation.
int sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// One value of each kind, in older-collation order.
std::vector<Value> ladder() {
  // The position in the list is the expected rank. The ladder test refers to indices 0 (Null), 6
  // and 7 (the two zeros) by number, so adding an entry before any of them means changing that
  // test too.
  return {Value(), Value(false), Value(true), Value(-kInf), Value(-5), Value(-1.5), Value(-0.0), Value(0),
          Value(0.5), Value(1), Value(kInf), Value(kNaN), bin(""), bin("\x01"), Value(""), Value("a"),
          arr({}), arr({Value(1)}), obj({}), obj({{"a", Value(1)}})};
}

TEST(Collation, OlderAndZqlLadder) {
  auto l = ladder();
  for (std::size_t i = 0; i < l.size(); ++i) {
    for (std::size_t j = 0; j < l.size(); ++j) {
      // -0.0 and 0 are one step of the ladder.
      const bool zeros = (i == 6 && j == 7) || (i == 7 && j == 6);
      // All ordered pairs are visited, i == j included, so this also shows that a value equals
      // itself and that swapping operands flips the sign.
      const int want = zeros ? 0 : (i < j ? -1 : (i > j ? 1 : 0));
      EXPECT_EQ(sign(old_builder_query_collate(l[i], l[j])), want) << l[i] << " vs " << l[j];
      // ZQL: same except Null (index 0) is last.
      int zwant = want;
      // For Null against -5 (i = 0, j = 4) the older order expects -1 and ZQL 1. Null against
      // itself meets neither condition and keeps 0.
      if (i == 0 && j != 0) zwant = 1;
      if (j == 0 && i != 0) zwant = -1;
      EXPECT_EQ(sign(zql_collate(l[i], l[j])), zwant) << l[i] << " vs " << l[j];
    }
  }
}

TEST(Collation, Rows) {
  struct Row {
    Value a, b;
    // The sign of a against b. The loop expects it of both collations, so a row whose answer
    // depends on where Null sorts does not belong in this table.
    int older;
  };
  // The large numbers sit where a conversion to double would lose the answer: 2^53 + 1 rounds to
  // 9007199254740992 and UINT64_MAX rounds up to 2^64, so both rows would wrongly come out equal.
  // For objects the first key decides before any value: {b: 0} is above {a: 5}. The byte 0xc3
  // sorts above 'z' only when bytes are compared unsigned.
  const Row rows[] = {
      {Value::u64(0), Value(-0.0), 0},
      {Value(0.0), Value(-0.0), 0},
      {Value(-5), Value(-1.5), -1},
      {Value(-kInf), Value(-5), -1},
      {Value(kInf), Value(kNaN), -1},
      {Value(kNaN), Value(kNaN), 0},
      {Value(kNaN), Value::u64(UINT64_MAX), 1},
      {Value("\xc3\xa9"), Value("z"), 1},
      {Value("B"), Value("a"), -1},
      {Value("a"), Value("ab"), -1},
      {Value::u64((1ull << 53) + 1), Value(9007199254740992.0), 1},
      {Value::u64(UINT64_MAX), Value(18446744073709551616.0), -1},
      {Value::i64(INT64_MIN), Value(-9223372036854775808.0), 0},
      {Value::i64(5), Value::u64(5), 0},
      {Value::i64(-1), Value::u64(0), -1},
      {arr({Value(1), Value(2.0)}), arr({Value(1), Value(2)}), 0},
      {arr({Value(1)}), arr({Value(1), Value(0)}), -1},
      {obj({{"b", Value(0)}}), obj({{"a", Value(5)}}), 1},
      {obj({{"a", Value(1)}}), obj({{"a", Value(1)}, {"b", Value(1)}}), -1},
      {Value::u64(1), Value(1.0), 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sign(old_builder_query_collate(r.a, r.b)), r.older) << r.a << " vs " << r.b;
    EXPECT_EQ(sign(old_builder_query_collate(r.b, r.a)), -r.older) << r.b << " vs " << r.a;
    EXPECT_EQ(sign(zql_collate(r.a, r.b)), r.older) << r.a << " vs " << r.b;
  }
  // [null] is greater than [1] under ZQL (Null last), less under the older collation.
  EXPECT_EQ(sign(zql_collate(arr({Value()}), arr({Value(1)}))), 1);
  // The collation in use also applies to elements inside containers, so the place of Null changes
  // the order of the arrays that hold it.
  EXPECT_EQ(sign(old_builder_query_collate(arr({Value()}), arr({Value(1)}))), -1);
}

TEST(Collation, EvalValueMissing) {
  std::vector<EvalValue<Value>> v{EvalValue<Value>(Value(1)), EvalValue<Value>(), EvalValue<Value>(Value())};
  auto sorted = [&](QlKind k) {
    // Sorting a copy leaves v in its mixed order for the other kind.
    auto c = v;
    std::sort(c.begin(), c.end(), [&](const auto& a, const auto& b) { return collate(a, b, k) < 0; });
    return c;
  };
  // The empty braces stand for MISSING, which is distinct from the Null written as Value().
  EXPECT_EQ(sorted(QlKind::Zql), (std::vector<EvalValue<Value>>{Value(1), Value(), {}}));
  EXPECT_EQ(sorted(QlKind::OldBuilderQuery), (std::vector<EvalValue<Value>>{{}, Value(), Value(1)}));
}

TEST(Collation, PartialCmpFloatInt) {
  using P = std::partial_ordering;
  // The result places the double relative to the integer, not the reverse: 5.5 against 5 is
  // greater, and -5.5 against -5 is less. The first row passes a negative flag with magnitude 0,
  // which still has to equal zero. 2^64 is one more than UINT64_MAX and does not fit in 64 bits,
  // so casting the double to an integer could not settle that row.
  EXPECT_EQ(partial_cmp_float_int_impl(0, true, -0.0), P::equivalent);
  EXPECT_EQ(partial_cmp_float_int_impl(5, false, 5.5), P::greater);
  EXPECT_EQ(partial_cmp_float_int_impl(5, true, -5.5), P::less);
  EXPECT_EQ(partial_cmp_float_int_impl(5, true, -4.5), P::greater);
  EXPECT_EQ(partial_cmp_float_int_impl(UINT64_MAX, false, 18446744073709551616.0), P::greater);
  EXPECT_EQ(partial_cmp_float_int_impl(1, false, kNaN), P::unordered);
}

TEST(Collation, OlderPartialCmp) {
  using P = std::partial_ordering;
  struct Row {
    Value a, b;
    P want;
  };
  // Array elements are compared with bytes by value, without being cut to a byte: 300 modulo 256
  // is 44, or 0x2c, yet [300] is greater than that byte. An element with a fraction, such as 1.5,
  // makes the pair unordered. Objects are either equivalent or unordered here, so {a: 1} against
  // {a: 2} gives no less or greater.
  const Row rows[] = {
      {Value(kNaN), Value(kNaN), P::unordered},
      {Value::u64(1), Value(1.0), P::equivalent},
      {Value(true), Value(1), P::unordered},
      {arr({Value(1), Value(2)}), bin("\x01\x02"), P::equivalent},
      {arr({Value(300)}), bin("\x2c"), P::greater},
      {arr({Value(1.5)}), bin("\x01"), P::unordered},
      {arr({}), bin(""), P::equivalent},
      {bin("\x01\x02\x03"), arr({Value(1), Value(2)}), P::greater},
      {obj({{"a", Value(1)}}), obj({{"a", Value(2)}}), P::unordered},
      {obj({{"a", Value(1)}}), obj({{"a", Value(1.0)}}), P::equivalent},
      {Value(), Value(), P::equivalent},
      {Value("a"), Value("b"), P::less},
  };
  for (const auto& r : rows) EXPECT_EQ(old_builder_query_partial_cmp(r.a, r.b), r.want) << r.a << " vs " << r.b;
}

TEST(ValueOrd, EqualityAndHashAgree) {
  EXPECT_EQ(ValueOrd(Value::u64(1)), ValueOrd(Value(1.0)));
  EXPECT_EQ(ValueOrd(Value::i64(1)), ValueOrd(Value(1.0)));
  std::unordered_set<ValueOrd> s;
  // Fourteen values fall into six classes. If two equal values had different hashes, the set could
  // keep both and its size would exceed six.
  for (Value v : {Value::u64(1), Value::i64(1), Value(1.0), Value(0), Value(-0.0), Value(0.0), Value(kNaN),
                  Value(-kNaN), arr({Value(1)}), arr({Value(1.0)}), obj({{"a", Value::i64(2)}}),
                  obj({{"a", Value(2.0)}}), Value::i64(-3), Value(-3.0)}) {
    s.insert(ValueOrd(v));
  }
  EXPECT_EQ(s.size(), 6u);  // 1, 0, NaN, [1], {a: 2}, -3
  // Random values: equal under the collation implies equal hashes.
  std::mt19937_64 rng(7);
  std::vector<Value> pool;
  for (int i = 0; i < 400; ++i) {
    // The range is -3 to 3. So few numbers among 400 values make equal pairs of different variants
    // common, which the check below depends on.
    const std::int64_t n = static_cast<std::int64_t>(rng() % 7) - 3;
    switch (rng() % 4) {
      case 0: pool.push_back(Value(n)); break;
      case 1: pool.push_back(Value::i64(n)); break;
      // Dividing by two gives fractions for odd n, such as 1.5 from 3, and whole numbers for even
      // n, such as -1.0 from -2, which can match an integer entry.
      case 2: pool.push_back(Value(static_cast<double>(n) / ((rng() % 2) ? 1.0 : 2.0))); break;
      default: pool.push_back(arr({Value(n), Value(static_cast<double>(n))})); break;
    }
  }
  for (const auto& a : pool) {
    for (const auto& b : pool) {
      // Unequal values may share a hash, so nothing is asserted about them.
      if (ValueOrd(a) == ValueOrd(b)) {
        EXPECT_EQ(value_ord_hash(a), value_ord_hash(b)) << a << " " << b;
      }
    }
  }
  // 2 and 2.0 are one key under ValueOrd, which leaves three entries, with Null first as in the
  // older collation.
  std::set<ValueOrd> ordered{ValueOrd(Value(2)), ValueOrd(Value()), ValueOrd(Value(2.0)), ValueOrd(Value(false))};
  EXPECT_EQ(ordered.size(), 3u);
  EXPECT_TRUE(ordered.begin()->value.is_null());
}

// ---------------------------------------------------------------------------------------------

std::string outcome(CmpResult r) {
  switch (r.outcome) {
    case CmpOutcome::True: return "true";
    case CmpOutcome::False: return "false";
    case CmpOutcome::Null: return "null";
    case CmpOutcome::Incomparable: return "incomparable";
  }
  // Reached only if the outcome holds a number that is none of the enumerators.
  return "?";
}

TEST(QueryComparison, Rows) {
  using O = ComparisonOp;
  struct Row {
    Value a;
    O op;
    Value b;
    std::string want;
  };
  // A difference that is already certain outweighs a Null: [1, Null] = [2, Null] is false, while
  // [1, Null] = [1, Null] is null. Arrays are settled by the first differing element, so [[1], 5]
  // < [[1, 2], 3] holds although 5 > 3. For objects the side that lacks the smallest unshared key
  // is the lesser: {b: 1} < {a: 1} is true, the opposite of the collations. Unrelated kinds are
  // incomparable even under Eq, not false.
  const Row rows[] = {
      {Value(5), O::Eq, Value(5.0), "true"},
      {Value::u64(5), O::Eq, Value::i64(5), "true"},
      {Value::i64(-1), O::Lt, Value::u64(0), "true"},
      {Value::u64((1ull << 53) + 1), O::Eq, Value(9007199254740992.0), "false"},
      {Value::u64((1ull << 53) + 1), O::Gt, Value(9007199254740992.0), "true"},
      {Value::u64(UINT64_MAX), O::Lt, Value(18446744073709551616.0), "true"},
      {Value(-0.0), O::Eq, Value(0), "true"},
      {Value(0.5), O::Gt, Value(0), "true"},
      {Value(-0.5), O::Lt, Value(0), "true"},
      {Value(-0.5), O::Gt, Value(-1), "true"},
      {Value(kNaN), O::Eq, Value(kNaN), "incomparable"},
      {Value(kNaN), O::Lt, Value(1), "incomparable"},
      {Value("a"), O::Lt, Value("b"), "true"},
      {Value("a"), O::Lt, Value("ab"), "true"},
      {Value("B"), O::Lt, Value("a"), "true"},
      {Value(true), O::Gt, Value(false), "true"},
      {Value(true), O::Eq, Value(1), "incomparable"},
      {Value(), O::Eq, Value(), "null"},
      {Value(), O::Eq, Value(1), "null"},
      {Value(), O::Eq, arr({}), "null"},
      {arr({Value(1), Value()}), O::Eq, arr({Value(1), Value()}), "null"},
      {arr({Value(1), Value()}), O::Eq, arr({Value(2), Value()}), "false"},
      {arr({Value(1), Value(2)}), O::Lt, arr({Value(1), Value(3)}), "true"},
      {arr({Value(1), Value(2)}), O::Lt, arr({Value(1), Value(2), Value(0)}), "true"},
      {arr({Value(1), Value(2)}), O::Ge, arr({Value(1)}), "true"},
      {arr({}), O::Le, arr({}), "true"},
      {arr({}), O::Lt, arr({}), "false"},
      {arr({arr({}), Value(1)}), O::Lt, arr({arr({}), Value(2)}), "true"},
      {arr({arr({Value(1)}), Value(5)}), O::Lt, arr({arr({Value(1), Value(2)}), Value(3)}), "true"},
      {arr({Value(1)}), O::Ne, arr({Value(1), Value(2)}), "true"},
      {obj({{"a", Value(1)}}), O::Eq, obj({{"a", Value(1.0)}}), "true"},
      {obj({{"a", Value(1)}}), O::Eq, obj({{"a", Value(1)}, {"b", Value(2)}}), "false"},
      {obj({}), O::Eq, obj({}), "true"},
      {obj({{"b", Value(1)}}), O::Lt, obj({{"a", Value(1)}}), "true"},
      {obj({{"a", Value(1)}}), O::Lt, obj({{"a", Value(1)}, {"b", Value(0)}}), "true"},
      {obj({{"a", Value(2)}}), O::Gt, obj({{"a", Value(1)}, {"b", Value(5)}}), "true"},
      {obj({{"a", Value("x")}}), O::Lt, obj({{"a", Value(1)}}), "incomparable"},
      {arr({Value(1)}), O::Eq, obj({{"a", Value(1)}}), "incomparable"},
      {obj({{"a", Value(1)}}), O::Ne, obj({{"a", Value(1)}}), "false"},
      {obj({{"a", Value(1)}}), O::Ne, obj({{"a", Value(2)}}), "true"},
      {obj({{"a", Value(1)}}), O::Ne, obj({{"b", Value(1)}}), "true"},
      {obj({{"a", Value(1)}}), O::Ne, obj({{"a", Value(1)}, {"b", Value(1)}}), "true"},
      {obj({{"a", Value()}}), O::Ne, obj({{"a", Value()}}), "null"},
      {obj({{"a", Value(1)}}), O::Ne, obj({{"a", Value("x")}}), "incomparable"},
      {obj({{"a", arr({Value()})}}), O::Ne, obj({{"a", arr({Value()})}}), "null"},
  };
  for (const auto& r : rows) {
    // Only the outcome is compared here. The operator is printed as its enum number, from 0 for Eq
    // to 5 for Ge.
    EXPECT_EQ(outcome(zql_partial_cmp(r.op, r.a, r.b)), r.want) << r.a << " op" << int(r.op) << " " << r.b;
  }
  // The equal flag does not depend on the operator asked: 5 and 5.0 are found equal under Lt,
  // while two Nulls are not found equal even under Eq.
  EXPECT_TRUE(zql_partial_cmp(ComparisonOp::Lt, Value(5), Value(5.0)).equal);
  EXPECT_FALSE(zql_partial_cmp(ComparisonOp::Eq, Value(), Value()).equal);
}

}  // namespace
}  // namespace zelto::types
