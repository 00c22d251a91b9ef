/*
 * Checks the arithmetic operators and math functions by calling them through the function
 * registry, as a query would name them. Literal tables run through run_table, which compares the
 * printed text of each result, so the kind (U64, I64 or F64) is checked along with the number. Two
 * sweeps instead ask Python for expected values, one for exact integers and one for floats. Both
 * read Python's output line by line, so their loops must visit operands in the order in which the
 * script prints. The last test checks names, aliases and argument counts.
 */
#include "zql_shared/scalar_expr/functions/numbers/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/run.h"

namespace zelto::zql_shared::functions {
namespace {

using types::Value;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// 2^63 is one more than the largest I64 and also the magnitude of the smallest. Negating it
// therefore still fits an I64, while k2p63 + 1 is the first value whose negation overflows.
constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The builders fix the kind of an operand as well as its value. U(3) and I(3) are the same number
// but can give different results: I(2) + I(3) is I64(5), while I(5) + U(2) is U64(7).
EvalValue U(std::uint64_t n) { return EvalValue(Value::u64(n)); }
EvalValue I(std::int64_t n) { return EvalValue(Value::i64(n)); }
EvalValue F(double x) { return EvalValue(Value::f64(x)); }
EvalValue S(const char* s) { return EvalValue(Value(s)); }
// NULL is a value that can be read, whereas MISSING is the absence of one. The tables keep them
// apart because the operators rank them differently.
const EvalValue N = EvalValue(Value::null());
const EvalValue M = EvalValue::missing();

// Resolves the name at run time and evaluates with no context. An unknown name is recorded as a
// failure and gives MISSING, so that the empty lookup is not dereferenced and the remaining rows
// still run.
EvalResult math_call(std::string_view name, std::vector<EvalValue> args) {
  const auto f = FuncName::try_from(name);
  if (!f) {
    ADD_FAILURE() << "not registered: " << name;
    return EvalValue::missing();
  }
  return eval_function(*f, std::move(args), nullptr, true);
}

// A result as the tables write it: the value's debug text, MISSING, or the error's variant with
// the function it names ("Overflow(+)", "WrongArguments(/)").
std::string show(const EvalResult& r) {
  if (!r) {
    return std::string(eval_error_kind_name(r.error().kind())) + "(" + r.error().field(0) + ")";
  }
  return r->debug_string();
}

// One table row: the registered name, the operands, and the exact text that show must give.
struct Case {
  std::string_view fn;
  std::vector<EvalValue> args;
  std::string_view want;
};

// Uses EXPECT, not ASSERT, so one wrong row does not hide the rows after it. The operands are
// printed into the message because the rows carry no names of their own.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string args = debug_string(c.args);
    EXPECT_EQ(show(math_call(c.fn, c.args)), c.want) << c.fn << " " << args;
  }
}

// The kind depends on the operation as well as on the sign. Two signed operands keep an I64 sum,
// yet I(5) - I(2) gives U64(3). A product of two negatives stays I64 while it fits, as in -3 * -4,
// and moves to U64 beyond that: -2^32 * -2^31 is 2^63. Zero quotients differ too: I(-1) / U(5) is
// I64(0), but I(-1) / I(5) is U64(0).
TEST(ArithmeticTest, KindsOfIntegerResults) {
  run_table({
      {"+", {I(-5), U(3)}, "I64(-2)"},
      {"+", {U(3), I(-5)}, "I64(-2)"},
      {"+", {I(-5), U(7)}, "U64(2)"},
      {"+", {I(-5), U(5)}, "U64(0)"},
      {"+", {I(2), I(3)}, "I64(5)"},
      {"+", {I(5), U(2)}, "U64(7)"},
      {"+", {I(kI64Max), U(kU64Max - kI64Max)}, "U64(18446744073709551615)"},
      {"+", {I(kI64Min), U(kU64Max)}, "U64(9223372036854775807)"},
      {"-", {I(5), I(2)}, "U64(3)"},
      {"-", {I(2), I(5)}, "I64(-3)"},
      {"-", {U(3), U(5)}, "I64(-2)"},
      {"-", {U(0), U(k2p63)}, "I64(-9223372036854775808)"},
      {"-", {U(kU64Max), I(-1)}, "Overflow(-)"},
      {"-", {U(5), I(-1)}, "U64(6)"},
      {"-", {U(1), I(3)}, "I64(-2)"},
      {"-", {I(-3), U(2)}, "I64(-5)"},
      {"-", {I(3), U(2)}, "U64(1)"},
      {"*", {I(-4294967296), I(-2147483648)}, "U64(9223372036854775808)"},
      {"*", {I(-3), I(-4)}, "I64(12)"},
      {"*", {I(-3), U(4)}, "I64(-12)"},
      {"*", {I(-3), U(0)}, "I64(0)"},
      {"*", {U(4), I(3)}, "U64(12)"},
      {"*", {I(-1), U(k2p63)}, "Overflow(*)"},
      {"/", {U(7), U(2)}, "U64(3)"},
      {"/", {I(-7), U(2)}, "I64(-3)"},
      {"/", {I(-1), U(5)}, "I64(0)"},
      {"/", {I(-1), I(5)}, "U64(0)"},
      {"/", {U(1), I(-5)}, "I64(0)"},
      {"/", {U(7), I(-2)}, "I64(-3)"},
      {"/", {U(k2p63), I(-1)}, "I64(-9223372036854775808)"},
      {"/", {U(k2p63 + 1), I(-1)}, "Overflow(/)"},
      {"/", {I(kI64Min), I(-1)}, "U64(9223372036854775808)"},
      {"/", {I(7), I(-2)}, "I64(-3)"},
      {"/", {I(-7), I(-2)}, "U64(3)"},
      {"%", {I(-7), U(3)}, "I64(-1)"},
      {"%", {I(-6), U(3)}, "I64(0)"},
      {"%", {I(-6), I(3)}, "U64(0)"},
      {"%", {U(7), I(-3)}, "U64(1)"},
      {"%", {I(7), I(-3)}, "U64(1)"},
      {"%", {I(-7), I(-3)}, "I64(-1)"},
      {"%", {I(kI64Min), I(-1)}, "U64(0)"},
      {"-::unary", {U(k2p63)}, "I64(-9223372036854775808)"},
      {"-::unary", {U(k2p63 + 1)}, "Overflow(-)"},
      {"-::unary", {U(0)}, "I64(0)"},
      {"-::unary", {I(kI64Min)}, "U64(9223372036854775808)"},
      {"-::unary", {I(-5)}, "U64(5)"},
      {"-::unary", {I(5)}, "I64(-5)"},
      {"-::unary", {I(0)}, "U64(0)"},
  });
}

// Pairs of rows sit on either side of a limit. (2^32 - 1) * (2^32 + 1) is exactly 2^64 - 1 and
// fits, while 2^32 * 2^32 is one more and fails. Two signed operands overflow at the signed limit
// for + and -, so I(kI64Max) + I(1) fails although 2^63 would fit a U64. Multiplication does move
// over: the square of -3037000500 passes the signed range and comes back as U64.
TEST(ArithmeticTest, OverflowBoundaries) {
  run_table({
      {"+", {U(kU64Max), U(1)}, "Overflow(+)"},
      {"+", {U(kU64Max), U(0)}, "U64(18446744073709551615)"},
      {"+", {I(kI64Max), I(1)}, "Overflow(+)"},
      {"+", {I(kI64Min), I(-1)}, "Overflow(+)"},
      {"+", {I(1), U(kU64Max)}, "Overflow(+)"},
      {"-", {I(kI64Max), I(-1)}, "Overflow(-)"},
      {"-", {I(kI64Min), I(1)}, "Overflow(-)"},
      {"-", {U(0), U(k2p63 + 1)}, "Overflow(-)"},
      {"-", {I(-1), U(kI64Max)}, "I64(-9223372036854775808)"},
      {"-", {I(-2), U(kI64Max)}, "Overflow(-)"},
      {"*", {I(-4294967296), U(4294967296)}, "Overflow(*)"},
      {"*", {U(4294967296), U(4294967296)}, "Overflow(*)"},
      {"*", {U(4294967295), U(4294967297)}, "U64(18446744073709551615)"},
      {"*", {I(kI64Min), I(-1)}, "U64(9223372036854775808)"},
      {"*", {I(kI64Min), I(1)}, "I64(-9223372036854775808)"},
      {"*", {I(kI64Min), I(2)}, "Overflow(*)"},
      {"*", {I(kI64Min), I(-2)}, "Overflow(*)"},
      {"*", {I(-3037000500), I(-3037000500)}, "U64(9223372037000250000)"},
      {"*", {I(-4611686018427387904), U(2)}, "I64(-9223372036854775808)"},
  });
}

// An integer beside a float is converted first and may lose digits: 2^64 - 1 becomes the double
// 2^64, printed as 1.8446744073709552e+19. Overflow to infinity and inf - inf are ordinary results
// here, not errors.
TEST(ArithmeticTest, FloatOperands) {
  run_table({
      {"/", {U(7), F(2.0)}, "F64(3.5)"},
      {"%", {F(5.5), U(2)}, "F64(1.5)"},
      {"%", {F(-5.5), U(2)}, "F64(-1.5)"},
      {"+", {U(kU64Max), F(0.0)}, "F64(1.8446744073709552e+19)"},
      {"+", {I(-1), F(0.5)}, "F64(-0.5)"},
      {"*", {F(1e308), U(10)}, "F64(inf)"},
      {"-", {F(kInf), F(kInf)}, "F64(NaN)"},
      {"-::unary", {F(0.0)}, "F64(-0.0)"},
      {"-::unary", {F(kInf)}, "F64(-inf)"},
  });
  // The sign of a NaN is flipped too.
  auto r = math_call("-::unary", {F(kNaN)});
  // The result must hold an F64 before the pointers below are dereferenced, so this check has to
  // stop the test.
  ASSERT_TRUE(r && r->get()->if_f64());
  EXPECT_TRUE(std::isnan(*r->get()->if_f64()));
  // A NaN is unequal even to itself, so only the sign bit can show that negation did anything.
  EXPECT_NE(std::signbit(*r->get()->if_f64()), std::signbit(kNaN));
}

// The rows fix the order of the tests: MISSING, then NULL, then a zero divisor, then the kinds. So
// NULL / 0 is NULL and MISSING / 0 is MISSING, while 1 / 0 fails. A NaN divisor is not zero and
// gives NaN.
TEST(ArithmeticTest, MissingNullAndWrongKinds) {
  run_table({
      {"+", {M, N}, "MISSING"},
      {"+", {N, M}, "MISSING"},
      {"+", {S("a"), M}, "MISSING"},
      {"+", {N, S("a")}, "Null"},
      {"+", {S("a"), N}, "Null"},
      {"-", {EvalValue(Value(true)), N}, "Null"},
      {"+", {S("a"), U(1)}, "WrongArguments(+)"},
      {"-", {U(1), EvalValue(Value(true))}, "WrongArguments(-)"},
      {"*", {EvalValue(Value::array()), U(1)}, "WrongArguments(*)"},
      {"%", {U(1), S("1")}, "WrongArguments(%)"},
      {"-::unary", {S("1")}, "WrongArguments(-)"},
      {"-::unary", {M}, "MISSING"},
      {"-::unary", {N}, "Null"},
      // A zero divisor is refused before the dividend's kind is looked at.
      {"/", {U(1), U(0)}, "WrongArguments(/)"},
      {"/", {I(-1), I(0)}, "WrongArguments(/)"},
      {"%", {U(1), U(0)}, "WrongArguments(%)"},
      {"/", {F(1.5), F(0.0)}, "WrongArguments(/)"},
      {"/", {F(1.5), F(-0.0)}, "WrongArguments(/)"},
      {"%", {F(kInf), F(-0.0)}, "WrongArguments(%)"},
      {"/", {S("a"), U(0)}, "WrongArguments(/)"},
      {"/", {N, U(0)}, "Null"},
      {"/", {M, U(0)}, "MISSING"},
      {"/", {U(1), F(kNaN)}, "F64(NaN)"},
  });
}

TEST(ArithmeticTest, ErrorTexts) {
  auto r = math_call("+", {U(kU64Max), U(1)});
  // error() may be read only when the result holds no value, hence an ASSERT before each message
  // is compared.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Result of + on arguments [U64(18446744073709551615), U64(1)] does not fit in result type");
  r = math_call("abs", {S("x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Function abs not supported on argument(s) [String(\"x\")]");
  // A zero divisor is no error when the dividend is MISSING or NULL, so these two calls must
  // succeed.
  r = math_call("/", {M, U(0)});
  ASSERT_TRUE(r);
  r = math_call("%", {N, U(0)});
  ASSERT_TRUE(r);
  r = math_call("/", {F(2.0), I(0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Function / not supported on argument(s) [F64(2.0), I64(0)]");
}

// Exact integer values from Python's unbounded integers over boundary operands, in every kind
// each operand can take: a result is either the exact value or an Overflow, and Overflow only
// where the exact value lies outside what the operation allows.
TEST(ArithmeticTest, ExactAgainstPythonIntegers) {
  // The values cluster around 0, 2^31, 2^32, 2^62, 2^63 and 2^64. 3037000500 is the smallest
  // integer whose square exceeds 2^63 - 1. They are kept as decimal text because no single 64-bit
  // type holds both -2^63 and 2^64 - 1, and because Python reads the same text.
  const std::vector<std::string> operands = {
      "0", "1", "2", "3", "7", "10", "-1", "-2", "-3", "-7", "-10", "2147483648", "-2147483648", "4294967296",
      "-4294967296", "3037000500", "-3037000500", "4611686018427387904", "-4611686018427387904",
      "9223372036854775806", "9223372036854775807", "9223372036854775808", "9223372036854775809",
      "-9223372036854775807", "-9223372036854775808", "18446744073709551614", "18446744073709551615"};
  std::string arg;
  for (const auto& o : operands) arg += o + " ";
  // Fraction followed by int truncates toward zero, as the operators do; Python's own // would
  // round down. For -7 and 2 it gives q = -3 and the remainder -7 - 2 * -3 = -1, where // would
  // give -4 and 1. The script prints one line per operator and operand pair, with a marker for a
  // zero divisor, and then one line per negation.
  const std::string out = test_support::run_python(
      "import sys\n"
      "from fractions import Fraction\n"
      "xs = [int(t) for t in sys.argv[1].split()]\n"
      "for op in '+-*/%':\n"
      "  for a in xs:\n"
      "    for b in xs:\n"
      "      if op in '/%' and b == 0: print('zero'); continue\n"
      "      q = int(Fraction(a, b)) if b else 0\n"
      "      print({'+': a + b, '-': a - b, '*': a * b, '/': q, '%': a - b * q}[op])\n"
      "for a in xs: print(-a)\n",
      test_support::shell_quote(arg));
  std::istringstream lines(out);

  // __extension__ keeps a pedantic build from warning about the non-standard 128-bit type.
  __extension__ typedef __int128 i128;
  auto parse = [](const std::string& t) {
    // Saturates far beyond the 64-bit ranges (a product of two U64 maxima exceeds 127 bits).
    const i128 cap = static_cast<i128>(1) << 100;
    // Digits are dropped once v reaches the cap, so v stays below about 10 * 2^100 and cannot
    // overflow. What remains of a longer number is only its leading digits, which is enough to
    // place it outside the 64-bit ranges.
    i128 v = 0;
    for (char c : t) {
      if (c != '-' && v < cap) v = v * 10 + (c - '0');
    }
    // The sign is applied last, because the loop above skips the minus and builds the magnitude
    // alone.
    return t[0] == '-' ? -v : v;
  };
  const i128 i64_min = kI64Min, i64_max = kI64Max, u64_max = kU64Max;
  // Each operand in each kind that holds it.
  struct Operand {
    EvalValue value;
    i128 n;
  };
  // Text "7" yields two operands, U64(7) and I64(7); "-7" yields only the signed one and
  // "9223372036854775808" only the unsigned one. Each fitting kind is tried because it can lead to
  // a different branch of the operator.
  auto kinds = [&](const std::string& t) {
    std::vector<Operand> r;
    const i128 n = parse(t);
    if (n >= 0 && n <= u64_max) r.push_back({U(static_cast<std::uint64_t>(n)), n});
    if (n >= i64_min && n <= i64_max) r.push_back({I(static_cast<std::int64_t>(n)), n});
    return r;
  };
  // Accepts the exact value in either integer kind; the kind itself is left to the tables above.
  // may_overflow permits an Overflow for a value that fits one of the two kinds but that the
  // operation may refuse. It does not demand one.
  auto check = [&](std::string_view op, std::vector<EvalValue> args, const std::string& want, bool may_overflow) {
    const std::string shown = debug_string(args);
    const EvalResult r = math_call(op, std::move(args));
    // The marker has to be handled before parse, which would turn its letters into a meaningless
    // number.
    if (want == "zero") {
      EXPECT_EQ(show(r), std::string("WrongArguments(") + std::string(op) + ")") << op << " " << shown;
      return;
    }
    const i128 exact = parse(want);
    // The union of the two integer ranges, -2^63 to 2^64 - 1. Outside it no result can be exact,
    // so an Overflow is the only right answer.
    const bool fits = exact >= i64_min && exact <= u64_max;
    if (!r) {
      EXPECT_EQ(r.error().kind(), EvalErrorKind::Overflow) << op << " " << shown;
      EXPECT_TRUE(!fits || may_overflow) << op << " " << shown << " = " << want << " fails";
      return;
    }
    const Value* v = r->get();
    // A failed ASSERT leaves only this lambda, so the sweep goes on with the next operands.
    ASSERT_TRUE(v) << op << " " << shown;
    i128 got = 0;
    if (const auto* u = v->if_u64()) {
      got = *u;
    } else if (const auto* i = v->if_i64()) {
      got = *i;
    } else {
      ADD_FAILURE() << op << " " << shown << " gives " << v->debug_string();
    }
    EXPECT_TRUE(got == exact) << op << " " << shown << " gives " << v->debug_string() << ", not " << want;
  };

  std::string line;
  for (char op : std::string("+-*/%")) {
    for (const auto& a : operands) {
      for (const auto& b : operands) {
        // One line is read per pair of numbers and shared by its kind combinations, since Python
        // knows nothing of kinds. Reading inside the inner loops would put the lines out of step.
        ASSERT_TRUE(std::getline(lines, line));
        for (const Operand& x : kinds(a)) {
          for (const Operand& y : kinds(b)) {
            const bool both_signed = x.value.get()->if_i64() && y.value.get()->if_i64();
            const i128 exact = line == "zero" ? 0 : parse(line);
            // The signed-only operations: a sum or difference of two signed integers, and a
            // negative times an unsigned number beyond the signed range.
            bool may_overflow = both_signed && (op == '+' || op == '-') && (exact < i64_min || exact > i64_max);
            if (op == '*' && !both_signed) {
              // Picks the signed operand as s and the other as u. With two unsigned operands s is
              // simply y, which is not negative, so no extra Overflow is allowed. For -1 * 2^63
              // the exact product fits an I64, but u is beyond the signed range and Overflow is
              // accepted.
              const i128 s = x.value.get()->if_i64() ? x.n : y.n;
              const i128 u = x.value.get()->if_i64() ? y.n : x.n;
              may_overflow = s < 0 && u > i64_max;
            }
            check(std::string_view(&op, 1), {x.value, y.value}, line, may_overflow);
          }
        }
      }
    }
  }
  // Negation gets no extra allowance: it may overflow only when the exact result fits neither
  // kind, as for 2^63 + 1.
  for (const auto& a : operands) {
    ASSERT_TRUE(std::getline(lines, line));
    for (const Operand& x : kinds(a)) check("-::unary", {x.value}, line, false);
  }
}

// abs, ceil and floor keep integers exact and give a non-negative signed input back as U64: I(3)
// becomes U64(3), I(-3) stays I64 under ceil. abs of the smallest I64 is 2^63, which only a U64
// holds. An alias reports the main name in its errors, so radians fails as degrees_to_radians.
// Arguments outside a function's domain give NaN, and the poles of atanh give infinities.
TEST(MathFunctionsTest, IntegerAndFloatKinds) {
  run_table({
      {"abs", {I(kI64Min)}, "U64(9223372036854775808)"},
      {"abs", {I(-3)}, "U64(3)"},
      {"abs", {I(3)}, "U64(3)"},
      {"abs", {U(kU64Max)}, "U64(18446744073709551615)"},
      {"abs", {F(-0.0)}, "F64(0.0)"},
      {"abs", {F(-kInf)}, "F64(inf)"},
      {"ceil", {I(-3)}, "I64(-3)"},
      {"ceil", {I(3)}, "U64(3)"},
      {"floor", {U(kU64Max)}, "U64(18446744073709551615)"},
      {"floor", {F(2.7)}, "F64(2.0)"},
      {"floor", {F(-2.5)}, "F64(-3.0)"},
      {"ceil", {F(-0.5)}, "F64(-0.0)"},
      {"ceil", {F(kNaN)}, "F64(NaN)"},
      {"abs", {M}, "MISSING"},
      {"floor", {N}, "Null"},
      {"ceil", {S("1.5")}, "WrongArguments(ceil)"},
      {"sin", {EvalValue(Value(true))}, "WrongArguments(sin)"},
      {"atanh", {EvalValue(Value::object())}, "WrongArguments(atanh)"},
      {"radians", {S("x")}, "WrongArguments(degrees_to_radians)"},
      {"degrees", {S("x")}, "WrongArguments(radians_to_degrees)"},
      {"sin", {U(0)}, "F64(0.0)"},
      {"cosh", {I(0)}, "F64(1.0)"},
      {"acos", {U(2)}, "F64(NaN)"},
      {"acosh", {U(0)}, "F64(NaN)"},
      {"acosh", {I(-5)}, "F64(NaN)"},
      {"acosh", {U(1)}, "F64(0.0)"},
      {"atanh", {U(1)}, "F64(inf)"},
      {"atanh", {I(-1)}, "F64(-inf)"},
      {"atanh", {U(2)}, "F64(NaN)"},
      {"asinh", {F(-0.0)}, "F64(-0.0)"},
      {"sinh", {U(1000)}, "F64(inf)"},
      {"cosh", {I(-1000)}, "F64(inf)"},
      {"atan2", {U(1), U(0)}, "F64(1.5707963267948966)"},
      {"atan2", {S("a"), N}, "Null"},
      {"atan2", {N, M}, "MISSING"},
      {"atan2", {S("a"), M}, "MISSING"},
      {"atan2", {S("a"), U(1)}, "WrongArguments(atan2)"},
      {"atan2", {I(-1), F(-kInf)}, "F64(-3.141592653589793)"},
      {"degrees", {F(std::numbers::pi)}, "F64(180.0)"},
      {"radians", {U(180)}, "F64(3.141592653589793)"},
      {"radians_to_degrees", {I(-1)}, "F64(-57.29577951308232)"},
      {"degrees_to_radians", {F(kInf)}, "F64(inf)"},
  });
}

// Rounding can push an integer out of range: 2^64 - 1 at -19 digits would become 2 * 10^19 and
// overflows, while at -20 it is below half a unit and gives 0. A zero result is U64 even from
// I(-4). For floats, 1.25 at one digit goes 12.5, 13, 1.3. The value 0.49999999999999994 would
// wrongly reach 1 if rounding were done by adding 0.5 and taking the floor. Where scaling would
// overflow, as for 1e300 at 10 digits, the number is expected back unchanged.
TEST(MathFunctionsTest, Round) {
  run_table({
      // Integers: exact, halves away from zero.
      {"round", {U(15), I(-1)}, "U64(20)"},
      {"round", {I(-15), I(-1)}, "I64(-20)"},
      {"round", {U(14), I(-1)}, "U64(10)"},
      {"round", {I(14), I(-1)}, "U64(10)"},
      {"round", {I(-14), I(-1)}, "I64(-10)"},
      {"round", {I(-4), I(-1)}, "U64(0)"},
      {"round", {U(123), U(2)}, "U64(123)"},
      {"round", {I(123), U(2)}, "U64(123)"},
      {"round", {I(-123), I(0)}, "I64(-123)"},
      {"round", {U(kU64Max), I(-19)}, "Overflow(round)"},
      {"round", {U(kU64Max), I(-20)}, "U64(0)"},
      {"round", {U(kU64Max), I(-1)}, "Overflow(round)"},
      {"round", {U(kU64Max - 5), I(-1)}, "U64(18446744073709551610)"},
      {"round", {U(kU64Max), I(-18)}, "U64(18000000000000000000)"},
      {"round", {I(kI64Max), I(-1)}, "Overflow(round)"},
      {"round", {I(kI64Min), I(-1)}, "Overflow(round)"},
      {"round", {I(kI64Min), I(-19)}, "Overflow(round)"},
      {"round", {I(kI64Min), I(-18)}, "I64(-9000000000000000000)"},
      {"round", {U(5), I(-40)}, "U64(0)"},
      {"round", {U(5), I(-38)}, "U64(0)"},
      {"round", {I(-5), I(kI64Min)}, "U64(0)"},
      {"round", {U(50), I(-2)}, "U64(100)"},
      {"round", {U(7)}, "U64(7)"},
      // Floats: round(u * x) / u with u = 10^d.
      {"round", {F(2.5)}, "F64(3.0)"},
      {"round", {F(-2.5)}, "F64(-3.0)"},
      {"round", {F(0.49999999999999994)}, "F64(0.0)"},
      {"round", {F(1.25), I(1)}, "F64(1.3)"},
      {"round", {F(-1.25), U(1)}, "F64(-1.3)"},
      {"round", {F(1234.5678), I(-2)}, "F64(1200.0)"},
      {"round", {F(123.4), I(-400)}, "F64(0.0)"},
      {"round", {F(123.4), I(400)}, "F64(123.4)"},
      {"round", {F(123.4), I(kI64Min)}, "F64(0.0)"},
      {"round", {F(1e300), I(10)}, "F64(1e+300)"},
      {"round", {F(-1e300), I(20)}, "F64(-1e+300)"},
      {"round", {F(kNaN), I(-400)}, "F64(NaN)"},
      {"round", {F(-kInf), I(2)}, "F64(-inf)"},
      // A digit count past the signed range is a huge positive count.
      {"round", {F(1.5), U(kU64Max)}, "F64(1.5)"},
      {"round", {U(15), U(k2p63)}, "U64(15)"},
      // The digit count is examined first.
      {"round", {F(1.5), S("1")}, "WrongArguments(round)"},
      {"round", {F(1.5), F(1.0)}, "WrongArguments(round)"},
      {"round", {M, N}, "Null"},
      {"round", {N, S("1")}, "WrongArguments(round)"},
      {"round", {M, S("1")}, "WrongArguments(round)"},
      {"round", {N, M}, "MISSING"},
      {"round", {M, U(1)}, "MISSING"},
      {"round", {N, U(1)}, "Null"},
      {"round", {S("1.5")}, "WrongArguments(round)"},
      {"round", {S("1.5"), U(1)}, "WrongArguments(round)"},
  });
}

// The C library's functions against Python's math module, which calls the same library: the same
// bits, NaN for a domain error. The inverse hyperbolic functions are computed by their own
// formulas here, which lose digits near their edges, so they are held to a relative bound.
TEST(MathFunctionsTest, AgainstPythonMath) {
  // Each name must exist both in the registry and in Python's math module, since the same string
  // is used for both calls.
  const std::vector<std::string> unary = {"sin",  "cos",   "tan",   "asin",  "acos",    "atan",   "sinh",
                                          "cosh", "tanh",  "asinh", "acosh", "atanh",   "degrees", "radians"};
  // The list mixes signed zeros, domain edges, infinities, NaN and the smallest subnormal. 710 is
  // there because e^710 exceeds the double range while cosh(710), about half of it, does not;
  // computing the exponential first would give infinity.
  const std::vector<double> xs = {0.0,  -0.0, 0.5,   -0.5,  1.0,   -1.0,  2.0,   -2.0, 0.1,   -0.9999999, 1e-10,
                                  10.0, -10.0, 100.0, 3.141592653589793, 1.0000001, 709.0, 710.0, -710.0, 1e300,
                                  -1e300, 5e-324, kInf, -kInf, kNaN};
  std::string arg;
  // Hexadecimal text carries the exact bits of a double to Python, with no decimal rounding on the
  // way.
  for (double x : xs) arg += (std::ostringstream() << std::hexfloat << x).str() + " ";
  // Python raises where the C functions return a special value, so ev turns a domain error into
  // nan and a range error into a marker. The output is one line per name and x, then two lines per
  // pair (y, x): atan2 and then fmod, with a marker for a zero divisor.
  const std::string out = test_support::run_python(
      "import sys, math\n"
      "xs = [float.fromhex(t) for t in sys.argv[1].split()]\n"
      "def ev(f, *a):\n"
      "  try: return repr(f(*a))\n"
      "  except ValueError: return 'nan'\n"
      "  except OverflowError: return 'overflow'\n"
      "for name in sys.argv[2].split():\n"
      "  for x in xs: print(ev(getattr(math, name), x))\n"
      "for y in xs:\n"
      "  for x in xs:\n"
      "    print(ev(math.atan2, y, x))\n"
      "    print('zero' if x == 0 else ev(math.fmod, y, x))\n",
      test_support::shell_quote(arg) + " " + test_support::shell_quote([&] {
        std::string names;
        for (const auto& n : unary) names += n + " ";
        return names;
      }()));
  std::istringstream lines(out);
  std::string line;

  // Returns NaN after recording a failure, so that the caller's loop can go on without
  // dereferencing an absent value.
  auto result = [](const EvalResult& r) {
    if (!r || !r->get() || !r->get()->if_f64()) {
      ADD_FAILURE() << "not a float: " << show(r);
      return kNaN;
    }
    return *r->get()->if_f64();
  };
  // Decides whether a result matches Python's line. An overflow there must be an infinity here, of
  // either sign, as the marker carries none. NaN matches only NaN.
  auto same = [](double got, const std::string& want, bool formula) {
    if (want == "overflow") return std::isinf(got);
    const double w = std::strtod(want.c_str(), nullptr);
    if (std::isnan(w) || std::isnan(got)) return std::isnan(w) && std::isnan(got);
    // Equality alone would let 0.0 pass for -0.0, so the sign bits are compared as well.
    if (got == w && std::signbit(got) == std::signbit(w)) return true;
    // Infinities must be turned away before the relative bound: with w infinite both sides of it
    // would be infinite, and a finite result would pass.
    if (!formula || std::isinf(w) || std::isinf(got)) return false;
    // Near 1 (acosh) and near the poles (atanh) the formulas cancel digits away: up to about
    // nine significant digits are left of seventeen.
    return std::fabs(got - w) <= 1e-8 * std::fabs(w);
  };
  for (const auto& name : unary) {
    const bool formula = name == "asinh" || name == "acosh" || name == "atanh";
    for (double x : xs) {
      // The line is read before the poles are skipped, otherwise each later comparison would use
      // the line of another input.
      ASSERT_TRUE(std::getline(lines, line));
      // Python refuses the poles of atanh; the formula gives the infinities (checked above).
      if (name == "atanh" && std::fabs(x) == 1.0) continue;
      const double got = result(math_call(name, {F(x)}));
      EXPECT_TRUE(same(got, line, formula)) << name << "(" << x << ") = " << got << ", Python " << line;
    }
  }
  // y is the outer loop, as in the script, and both lines of a pair are consumed even when the
  // second is the zero marker. The remainder is then not called, because it would give an error
  // instead of a float.
  for (double y : xs) {
    for (double x : xs) {
      ASSERT_TRUE(std::getline(lines, line));
      double got = result(math_call("atan2", {F(y), F(x)}));
      EXPECT_TRUE(same(got, line, false)) << "atan2(" << y << ", " << x << ") = " << got << ", Python " << line;
      ASSERT_TRUE(std::getline(lines, line));
      if (line == "zero") continue;
      got = result(math_call("%", {F(y), F(x)}));
      EXPECT_TRUE(same(got, line, false)) << y << " % " << x << " = " << got << ", Python " << line;
    }
  }
}

// Fixes what the registry tells callers: argument counts, flags, aliases, and a lookup that finds
// ROUND under its lower-case name.
TEST(MathFunctionsTest, Registry) {
  struct Entry {
    std::string_view name;
    std::int32_t min, max;
  };
  const Entry entries[] = {
      {"abs", 1, 1},   {"ceil", 1, 1},  {"floor", 1, 1}, {"round", 1, 2}, {"sin", 1, 1},   {"cos", 1, 1},
      {"tan", 1, 1},   {"asin", 1, 1},  {"acos", 1, 1},  {"atan", 1, 1},  {"atan2", 2, 2}, {"sinh", 1, 1},
      {"cosh", 1, 1},  {"tanh", 1, 1},  {"asinh", 1, 1}, {"acosh", 1, 1}, {"atanh", 1, 1},
      {"degrees_to_radians", 1, 1},      {"radians", 1, 1}, {"radians_to_degrees", 1, 1}, {"degrees", 1, 1},
  };
  for (const Entry& e : entries) {
    const auto f = FuncName::lookup(e.name, false);
    ASSERT_TRUE(f) << e.name;
    EXPECT_EQ(f->min_args, e.min) << e.name;
    EXPECT_EQ(f->max_args, e.max) << e.name;
    EXPECT_TRUE(f->deterministic && f->allows_index_scan_on_args) << e.name;
  }
  // An alias must resolve to the very same function, not to an equal copy.
  EXPECT_EQ(find_function("radians", false), find_function("degrees_to_radians", false));
  EXPECT_EQ(find_function("degrees", false), find_function("radians_to_degrees", false));
  EXPECT_EQ(FuncName::lookup("ROUND", false)->name, "round");
  // Operators are hidden from lookup but found by try_from, so an operator symbol is not accepted
  // as an ordinary function name. They carry the widest argument range, 0 to 2^31 - 1.
  for (std::string_view op : {"+", "-", "*", "/", "%", "-::unary"}) {
    EXPECT_FALSE(FuncName::lookup(op, false)) << op;
    const auto f = FuncName::try_from(op);
    ASSERT_TRUE(f) << op;
    EXPECT_EQ(f->min_args, 0);
    EXPECT_EQ(f->max_args, 2147483647);
  }
}

}  // namespace
}  // namespace zelto::zql_shared::functions
