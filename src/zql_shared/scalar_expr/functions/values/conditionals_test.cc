/*
 * Checks the conditional family through the function registry, so names, bounds and results are
 * tested together. Most tests are tables of name, arguments and expected value run by
 * cond_expect_cases, which calls each function through call(). Number and JSON conversions are
 * also compared with Python: inputs go to a script through a temporary file, and its output is
 * read back in the same order as the inputs. Those tests therefore need a Python interpreter at
 * run time.
 */
#include "zql_shared/scalar_expr/functions/values/conditionals.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_json.h"
#include "zql_shared/eval_context.h"

namespace zelto::zql_shared::functions {
namespace {

using types::Value;

const EvalValue M = EvalValue::missing();
EvalValue N() { return EvalValue(Value::null()); }
EvalValue V(Value v) { return EvalValue(std::move(v)); }
EvalValue S(const char* s) { return EvalValue(Value(s)); }
EvalValue U(std::uint64_t n) { return EvalValue(Value::u64(n)); }
EvalValue I(std::int64_t n) { return EvalValue(Value::i64(n)); }
EvalValue F(double x) { return EvalValue(Value(x)); }
EvalValue B(bool b) { return EvalValue(Value(b)); }
EvalValue Bin(std::initializer_list<std::uint8_t> bytes) { return EvalValue(Value(Value::Binary(bytes))); }

// Calls the registered function through the evaluator's entry, as a compiled call would.
EvalResult call(std::string_view name, std::vector<EvalValue> args, const EvalContext* ctx = nullptr) {
  // The lookup result is tested by EXPECT and a return, since gtest's ASSERT macros work only in
  // functions returning void. An unknown name thus records a failure and still gives the caller an
  // error to handle, with no dereference of an empty result.
  auto fn = FuncName::lookup(name, false);
  EXPECT_TRUE(fn) << name;
  if (!fn) return std::unexpected(EvalError::internal_func_not_found(std::string(name)));
  return eval_function(*fn, std::move(args), ctx, true);
}

// "MISSING" or the value's debug text.
std::string show(const EvalValue& v) { return v.debug_string(); }

// What the Python `script` prints when given the name of a file holding `input`.
std::string python_on_file(const std::string& script, std::string_view input) {
  // dir stays in scope until run_python has returned, because the script opens the file itself.
  const test_support::TempDir dir;
  const auto path = dir.path() / "input.txt";
  test_support::write_file(path, input);
  // The input travels in a file, so its quotes and newlines need no escaping; only the path passes
  // through the shell and is quoted.
  return test_support::run_python(script, test_support::shell_quote(path.string()));
}

// One table row: the registered name, its arguments, and the value the call must give. Errors
// cannot be expressed here, so failing calls are tested separately.
struct CondCase {
  const char* fn;
  std::vector<EvalValue> args;
  EvalValue expected;
};

// Runs every row until a call returns an error. The ASSERT then leaves only this helper: the
// remaining rows of that table are skipped, but the calling test goes on.
void cond_expect_cases(const std::vector<CondCase>& cases) {
  for (const CondCase& c : cases) {
    const std::string shown_args = debug_string(c.args);
    // The table is const, so call() gets a copy of the arguments and the function may move out of
    // it.
    const auto r = call(c.fn, c.args);
    ASSERT_TRUE(r) << c.fn << shown_args << ": " << r.error();
    // Structural equality (F64(1.0) differs from U64(1)); a NaN result is compared by kind.
    const Value* got = r->get();
    const Value* want = c.expected.get();
    // NaN is unequal to itself, so it needs its own test. The condition also requires the result
    // to be a float: if a cast expected to give NaN gave MISSING, the row would fall through to
    // the text comparison and fail there.
    if (got && want && got->is_f64() && want->is_f64() && std::isnan(*want->if_f64())) {
      EXPECT_TRUE(std::isnan(*got->if_f64())) << c.fn << shown_args;
      continue;
    }
    EXPECT_EQ(show(*r), show(c.expected)) << c.fn << shown_args;
    // The sign is compared separately because -0.0 == 0.0 numerically. Casting "-1e-400" must give
    // -0.0, not 0.0.
    if (got && want && got->is_f64() && want->is_f64()) {
      EXPECT_EQ(std::signbit(*got->if_f64()), std::signbit(*want->if_f64())) << c.fn << shown_args;
    }
  }
}

// Pins the properties a query planner or argument check can see. The loop walks the rows of this
// test, not the registry, so a newly registered function is covered only once it has a row here.
TEST(ConditionalFunctionsTest, RegistryNamesBoundsAndIndexProperty) {
  struct Row {
    const char* name;
    std::int32_t min, max;
    bool index_scan;
  };
  // Written as a number instead of using kAnyCount, so that a change to the header's constant
  // makes the test fail.
  constexpr std::int32_t kAny = 2147483647;
  const Row rows[] = {
      {"request_info", 0, 0, true},     {"coalesce", 1, kAny, false},     {"decode", 3, kAny, false},
      {"ifmissing", 1, kAny, false},    {"ifmissingornull", 1, kAny, false}, {"ifnull", 1, kAny, true},
      {"ismissing", 1, 1, false},       {"ismissingornull", 1, 1, false}, {"isnull", 1, 1, false},
      {"missingif", 2, 2, true},        {"nullif", 2, 2, false},          {"nvl", 2, 3, false},
      {"serialize_json", 1, 1, true},   {"deserialize_json", 1, 1, true}, {"cast", 2, 2, true},
      {"is_boolean", 1, 1, true},       {"is_number", 1, 1, true},        {"is_string", 1, 1, true},
      {"json_type", 1, 1, false},       {"type", 1, 1, false},
  };
  for (const Row& r : rows) {
    auto fn = FuncName::lookup(r.name, false);
    // Fatal, because the lines below dereference fn.
    ASSERT_TRUE(fn) << r.name;
    EXPECT_EQ(fn->name, r.name);
    EXPECT_EQ(fn->min_args, r.min) << r.name;
    EXPECT_EQ(fn->max_args, r.max) << r.name;
    EXPECT_TRUE(fn->deterministic) << r.name;
    EXPECT_EQ(fn->allows_index_scan_on_args, r.index_scan) << r.name;
  }
  // Equal results show that both names lead to one object. The next line guards the easily
  // confused neighbour: ismissingornull returns a boolean and must not share that object.
  EXPECT_EQ(find_function("ifmissingornull", false), find_function("coalesce", false));
  EXPECT_NE(find_function("ismissingornull", false), find_function("coalesce", false));
  // Lookup accepts upper case, but the result carries the registered lower-case name.
  EXPECT_EQ(FuncName::lookup("COALESCE", false)->name, "coalesce");
}

// Covers the places where the functions part ways on the same input. For (MISSING, NULL, 3)
// coalesce gives 3 while ifmissing stops at NULL. The call nvl(false, MISSING, "no") gives
// MISSING: false counts as present, so presence and not truth selects the second argument, which
// is returned unchanged. The call isnull(MISSING) is false, not MISSING.
TEST(ConditionalFunctionsTest, PresenceFunctions) {
  cond_expect_cases({
      {"coalesce", {M, N(), U(3)}, U(3)},
      {"coalesce", {N()}, N()},
      {"coalesce", {M, M}, N()},
      {"ifmissingornull", {M, N(), S("x"), U(1)}, S("x")},
      {"ifmissing", {M, N(), U(3)}, N()},
      {"ifmissing", {M}, N()},
      {"ifmissing", {M, U(2)}, U(2)},
      {"ifnull", {N(), M, U(3)}, M},
      {"ifnull", {N(), U(3)}, U(3)},
      {"ifnull", {N(), N()}, N()},
      {"ifnull", {U(1), M}, U(1)},
      {"nvl", {N(), U(1)}, U(1)},
      {"nvl", {U(2), U(1)}, U(2)},
      {"nvl", {M, N()}, N()},
      {"nvl", {N(), M}, M},
      {"nvl", {U(2), S("yes"), S("no")}, S("yes")},
      {"nvl", {M, S("yes"), S("no")}, S("no")},
      {"nvl", {B(false), M, S("no")}, M},
      {"nullif", {U(1), U(1)}, N()},
      {"nullif", {U(1), F(1.0)}, U(1)},
      {"nullif", {M, U(1)}, N()},
      {"nullif", {U(1), N()}, N()},
      {"nullif", {S("a"), S("b")}, S("a")},
      {"missingif", {N(), U(1)}, M},
      {"missingif", {U(1), U(1)}, M},
      {"missingif", {U(1), I(-1)}, U(1)},
      {"missingif", {U(1), M}, M},
      {"isnull", {M}, B(false)},
      {"isnull", {N()}, B(true)},
      {"isnull", {U(0)}, B(false)},
      {"ismissing", {M}, B(true)},
      {"ismissing", {N()}, B(false)},
      {"ismissingornull", {M}, B(true)},
      {"ismissingornull", {N()}, B(true)},
      {"ismissingornull", {S("")}, B(false)},
  });
}

// In the first row the five arguments leave no default; search 1 fails, then 2.0 matches 2 and
// gives "b". With both expr and the search MISSING the result is still MISSING, because expr is
// tested before any pair. The array row shows that number equality across kinds also holds inside
// arrays, [1] matching [1.0].
TEST(ConditionalFunctionsTest, DecodeMatchesByCollation) {
  cond_expect_cases({
      {"decode", {U(2), U(1), S("a"), F(2.0), S("b")}, S("b")},
      {"decode", {U(3), U(1), S("a"), S("z")}, S("z")},
      {"decode", {U(3), U(1), S("a")}, N()},
      {"decode", {N(), N(), S("n")}, S("n")},
      {"decode", {M, U(1), S("a")}, M},
      {"decode", {M, M, S("a")}, M},
      // A MISSING search is skipped, a MISSING result or default gives NULL.
      {"decode", {U(1), M, S("a"), U(1), S("b")}, S("b")},
      {"decode", {U(1), U(1), M, S("z")}, N()},
      {"decode", {U(1), U(2), S("a"), M}, N()},
      // The first matching pair wins; kinds that differ never match.
      {"decode", {I(-1), F(-1.0), S("first"), I(-1), S("second")}, S("first")},
      {"decode", {U(1), S("1"), S("a"), B(true), S("b"), S("none")}, S("none")},
      {"decode", {V(Value::array({Value(1)})), V(Value::array({Value(1.0)})), S("arr")}, S("arr")},
  });
}

// Crosses one value of each kind, with extra integer and float rows, with the five kind functions.
// The naming functions always return a string, while the three tests pass NULL and MISSING
// through.
TEST(ConditionalFunctionsTest, KindTestsAndNames) {
  struct Row {
    EvalValue v;
    const char* type;
    const char* json_type;
    char number, string, boolean;  // T, F, N (NULL), M (MISSING)
  };
  // Turns a row's letter into the expected result. Anything other than T, F or N leaves the switch
  // and gives MISSING, so a mistyped letter would silently mean M.
  auto tv = [](char c) {
    switch (c) {
      case 'T': return B(true);
      case 'F': return B(false);
      case 'N': return N();
    }
    return M;
  };
  // NaN still counts as a number. MISSING is the row where the two names differ most: type says
  // "missing", json_type says "null".
  const Row rows[] = {
      {V(Value::object()), "object", "object", 'F', 'F', 'F'},
      {V(Value::array()), "array", "array", 'F', 'F', 'F'},
      {U(1), "integer", "number", 'T', 'F', 'F'},
      {I(-1), "integer", "number", 'T', 'F', 'F'},
      {F(1.5), "float", "number", 'T', 'F', 'F'},
      {F(std::nan("")), "float", "number", 'T', 'F', 'F'},
      {B(true), "boolean", "boolean", 'F', 'F', 'T'},
      {S("1"), "string", "string", 'F', 'T', 'F'},
      {Bin({1}), "binary", "binary", 'F', 'F', 'F'},
      {N(), "null", "null", 'N', 'N', 'N'},
      {M, "missing", "null", 'M', 'M', 'M'},
  };
  for (const Row& r : rows) {
    // Each row becomes its own small table, so an error in one kind does not stop the others.
    cond_expect_cases({
        {"type", {r.v}, S(r.type)},
        {"json_type", {r.v}, S(r.json_type)},
        {"is_number", {r.v}, tv(r.number)},
        {"is_string", {r.v}, tv(r.string)},
        {"is_boolean", {r.v}, tv(r.boolean)},
    });
  }
}

// The integer rows sit on both sides of each limit. As floats, 18446744073709549568 is the largest
// double below 2^64 and converts, while 2^64 itself gives MISSING; -2^63 converts and the next
// double below it does not. Fractions are cut toward zero, so -1.9 gives -1 and -0.5 gives an
// unsigned 0.
TEST(ConditionalFunctionsTest, CastConversionTable) {
  // Infinity is a valid result of text to float, as "1e400" overflows to it, but it has no integer
  // form and gives MISSING there.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The keys are given out of order and one element is NaN, so the expected text shows both the
  // sorting and the null written for a non-finite float.
  const Value obj = Value::object({{"b", Value::array({Value(1), Value(nan)})}, {"a", Value("x")}});
  // An absent value takes precedence over a type name that is unknown text: NULL with "nonsense"
  // gives NULL, not an error. Numbers become eight bytes with the highest first, so 7 ends in 7,
  // -2 is its two's complement ending in 0xfe, and 1.0 starts with 0x3f 0xf0. Objects and arrays
  // go to binary as the bytes of their JSON text.
  cond_expect_cases({
      // Type names and absent values.
      {"cast", {U(1), M}, M},
      {"cast", {U(1), N()}, N()},
      {"cast", {M, N()}, M},
      {"cast", {M, S("int")}, M},
      {"cast", {N(), S("int")}, N()},
      {"cast", {N(), S("nonsense")}, N()},
      {"cast", {U(7), S("st")}, S("7")},
      {"cast", {U(7), S("float6")}, F(7.0)},
      {"cast", {U(7), S("bo")}, B(true)},
      {"cast", {U(7), S("bi")}, Bin({0, 0, 0, 0, 0, 0, 0, 7})},
      {"cast", {U(7), S("i")}, U(7)},
      // To string.
      {"cast", {V(obj), S("string")}, S(R"({"a":"x","b":[1,null]})")},
      {"cast", {U(18446744073709551615ull), S("str")}, S("18446744073709551615")},
      {"cast", {I(INT64_MIN), S("str")}, S("-9223372036854775808")},
      {"cast", {F(1.0), S("string")}, S("1")},
      {"cast", {F(-0.0), S("string")}, S("-0")},
      {"cast", {F(0.1), S("string")}, S("0.1")},
      {"cast", {F(1e21), S("string")}, S("1000000000000000000000")},
      {"cast", {F(1.5e-7), S("string")}, S("0.00000015")},
      {"cast", {F(nan), S("string")}, S("NaN")},
      {"cast", {F(inf), S("string")}, S("inf")},
      {"cast", {F(-inf), S("string")}, S("-inf")},
      {"cast", {B(false), S("string")}, S("false")},
      {"cast", {S("já"), S("string")}, S("já")},
      {"cast", {Bin({1, 2, 255}), S("string")}, S("[1,2,255]")},
      // To integer.
      {"cast", {S("0x1F"), S("int")}, U(31)},
      {"cast", {S("0xffffffffffffffff"), S("int")}, U(18446744073709551615ull)},
      {"cast", {S("0x10000000000000000"), S("int")}, M},
      {"cast", {S("0xZZ"), S("int")}, M},
      {"cast", {S("0x"), S("int")}, M},
      {"cast", {S("0x-1"), S("int")}, M},
      {"cast", {S("0X1F"), S("int")}, M},
      {"cast", {S("-5"), S("integer")}, I(-5)},
      {"cast", {S("5"), S("integer")}, U(5)},
      {"cast", {S("+5"), S("integer")}, U(5)},
      {"cast", {S("-0"), S("integer")}, U(0)},
      {"cast", {S("18446744073709551615"), S("integer")}, U(18446744073709551615ull)},
      {"cast", {S("18446744073709551616"), S("integer")}, M},
      {"cast", {S("-9223372036854775808"), S("integer")}, I(INT64_MIN)},
      {"cast", {S("-9223372036854775809"), S("integer")}, M},
      {"cast", {S(" 5"), S("integer")}, M},
      {"cast", {S("5 "), S("integer")}, M},
      {"cast", {S("+-5"), S("integer")}, M},
      {"cast", {S("-"), S("integer")}, M},
      {"cast", {S(""), S("integer")}, M},
      {"cast", {S("1.0"), S("integer")}, M},
      {"cast", {I(-3), S("i")}, I(-3)},
      {"cast", {I(3), S("i")}, U(3)},
      {"cast", {F(-0.5), S("i")}, U(0)},
      {"cast", {F(-1.9), S("i")}, I(-1)},
      {"cast", {F(2.9), S("i")}, U(2)},
      {"cast", {F(1e30), S("i")}, M},
      {"cast", {F(18446744073709549568.0), S("i")}, U(18446744073709549568ull)},
      {"cast", {F(18446744073709551616.0), S("i")}, M},
      {"cast", {F(-9223372036854775808.0), S("i")}, I(INT64_MIN)},
      {"cast", {F(-9223372036854777856.0), S("i")}, M},
      {"cast", {F(nan), S("i")}, M},
      {"cast", {F(-inf), S("i")}, M},
      {"cast", {B(true), S("i")}, U(1)},
      {"cast", {V(obj), S("i")}, M},
      {"cast", {Bin({1}), S("i")}, M},
      // To float.
      {"cast", {B(true), S("float64")}, F(1.0)},
      {"cast", {U(18446744073709551615ull), S("f")}, F(18446744073709551616.0)},
      {"cast", {I(-2), S("f")}, F(-2.0)},
      {"cast", {S("1e400"), S("f")}, F(inf)},
      {"cast", {S("-1e400"), S("f")}, F(-inf)},
      {"cast", {S("1e-400"), S("f")}, F(0.0)},
      {"cast", {S("-1e-400"), S("f")}, F(-0.0)},
      {"cast", {S("-InFiNiTy"), S("f")}, F(-inf)},
      {"cast", {S("+inf"), S("f")}, F(inf)},
      {"cast", {S("NaN"), S("f")}, F(nan)},
      {"cast", {S(".5"), S("f")}, F(0.5)},
      {"cast", {S("5."), S("f")}, F(5.0)},
      {"cast", {S("2E+3"), S("f")}, F(2000.0)},
      {"cast", {S("."), S("f")}, M},
      {"cast", {S("1e"), S("f")}, M},
      {"cast", {S("e5"), S("f")}, M},
      {"cast", {S("1_000"), S("f")}, M},
      {"cast", {S(" 1"), S("f")}, M},
      {"cast", {S("0x10"), S("f")}, M},
      {"cast", {S("nan(1)"), S("f")}, M},
      {"cast", {S("infin"), S("f")}, M},
      {"cast", {V(Value::array()), S("f")}, M},
      // To boolean.
      {"cast", {S("true"), S("bool")}, B(true)},
      {"cast", {S("false"), S("boolean")}, B(false)},
      {"cast", {S("True"), S("bool")}, M},
      {"cast", {U(0), S("bool")}, B(false)},
      {"cast", {I(-1), S("bool")}, B(true)},
      {"cast", {F(-0.0), S("bool")}, B(false)},
      {"cast", {F(nan), S("bool")}, B(true)},
      {"cast", {Bin({0}), S("bool")}, M},
      {"cast", {V(Value::object()), S("bool")}, M},
      // To binary.
      {"cast", {U(1), S("binary")}, Bin({0, 0, 0, 0, 0, 0, 0, 1})},
      {"cast", {I(-2), S("binary")}, Bin({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe})},
      {"cast", {F(1.0), S("binary")}, Bin({0x3f, 0xf0, 0, 0, 0, 0, 0, 0})},
      {"cast", {B(true), S("binary")}, Bin({1})},
      {"cast", {S("ab"), S("binary")}, Bin({'a', 'b'})},
      {"cast", {V(Value::array({Value(1)})), S("binary")}, Bin({'[', '1', ']'})},
      {"cast", {Bin({9, 8}), S("binary")}, Bin({9, 8})},
  });
}

TEST(ConditionalFunctionsTest, CastRefusesUnknownTypeNames) {
  // The names are near misses of accepted ones. "i", "st", "bo" and "bi" work in the table above,
  // but "s" and "b" do not, and neither does a change of case or a trailing blank.
  for (const char* name : {"s", "b", "floa", "float32", "String", "INT", "integers", "", "bool "}) {
    const auto r = call("cast", {U(1), S(name)});
    ASSERT_FALSE(r) << name;
    // The whole message is compared, including the argument list in debug form, so a change to
    // that form shows up here too.
    EXPECT_EQ(r.error().message(),
              std::string("Function cast not supported on argument(s) [U64(1), String(\"") + name + "\")]");
  }
  const auto r = call("cast", {U(1), U(5)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Function cast not supported on argument(s) [U64(1), U64(5)]");
  // A type name that is not text fails even for an absent value.
  EXPECT_FALSE(call("cast", {M, B(true)}));
}

// Floats to text against Python: the shortest digits that read back (repr), written out in full.
TEST(ConditionalFunctionsTest, CastFloatToStringMatchesPython) {
  // The seed is fixed and the standard defines this generator's output, so a failing value can be
  // reproduced.
  std::mt19937_64 rng(20261217);
  // Edges of the double range, followed by values that are awkward to print. The literal
  // 9007199254740993.0 is 2^53 + 1, which no double holds, so it is stored as 9007199254740992.
  std::vector<double> xs = {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456789012345680.0, 0.3,
                            2.0 / 3.0, 1e-5, 1e16, 9007199254740993.0, 4.35};
  for (int i = 0; i < 300; ++i) {
    // Random bits spread the values over the whole exponent range, reaching very large and very
    // small numbers. The few patterns that are infinite or NaN are dropped; the cast table covers
    // those.
    const double x = std::bit_cast<double>(rng());
    if (std::isfinite(x)) xs.push_back(x);
    // Adds numbers of ordinary size, positive and negative, with up to three decimals before
    // rounding. The random shift of 0 to 59 bits varies the magnitude.
    xs.push_back(static_cast<double>(static_cast<std::int64_t>(rng()) >> (rng() % 60)) / 1000.0);
  }
  std::string input;
  // Each double is sent as its bit pattern in decimal, so no number formatting on the way can
  // alter it.
  for (double x : xs) input += std::to_string(std::bit_cast<std::uint64_t>(x)) + "\n";
  // repr gives the shortest digits that read back, normalize drops trailing zeros, and the 'f'
  // format removes the exponent. Thus 1.0 becomes 1 and 1e16 becomes 10000000000000000, the form
  // cast must produce.
  const std::string script = R"(
import struct, sys
from decimal import Decimal
for line in open(sys.argv[1]):
    x = struct.unpack('<d', struct.pack('<Q', int(line)))[0]
    print(format(Decimal(repr(x)).normalize(), 'f'))
)";
  // The script prints one line per input, so the loop below must visit xs in the order in which it
  // was written.
  std::istringstream expected(python_on_file(script, input));
  for (double x : xs) {
    std::string want;
    ASSERT_TRUE(std::getline(expected, want));
    const auto r = call("cast", {F(x), S("string")});
    ASSERT_TRUE(r && r->get()->is_string());
    // On failure the bit pattern is printed, which identifies the double exactly.
    EXPECT_EQ(r->get()->string_ref(), want) << std::bit_cast<std::uint64_t>(x);
  }
}

// Decimal text to float against Python's reader: the nearest double, overflow to infinity and
// underflow to zero included.
TEST(ConditionalFunctionsTest, CastStringToFloatMatchesPython) {
  std::mt19937_64 rng(1217);
  // Returns n random decimal digits, leading zeros included; n = 0 gives an empty string.
  auto digits = [&](std::size_t n) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  // Values close to rounding boundaries. 1.7976931348623158e308 still rounds to the largest
  // double, while the same text ending in 9 overflows to infinity. 2.4703282292062328e-324 is just
  // over half the smallest subnormal and rounds up to it, not to zero.
  std::vector<std::string> texts = {"0.1", "9007199254740993", "2.2250738585072011e-308", "4.9406564584124654e-324",
                                    "2.4703282292062328e-324", "1.7976931348623158e308", "1.7976931348623159e308",
                                    "-0", "00012.50", "1E0", "Infinity", "-iNf"};
  for (int i = 0; i < 300; ++i) {
    std::string t = std::array<const char*, 3>{"", "+", "-"}[rng() % 3];
    const std::size_t whole = rng() % 25, fraction = rng() % 25;
    // At least one digit is always written, because a sign or a point alone is not a number.
    t += digits(whole == 0 && fraction == 0 ? 1 : whole);
    // The point can appear with no digits after it, as in "5.", or with none before it, as in
    // ".5". Both forms must be accepted.
    if (fraction != 0 || rng() % 2) t += "." + digits(fraction);
    // Exponents run from -350 to 349, past both ends of the double range, so overflow and
    // underflow occur among the random texts.
    if (rng() % 2) t += (rng() % 2 ? "e" : "E") + std::to_string(static_cast<int>(rng() % 700) - 350);
    texts.push_back(t);
  }
  std::string input;
  for (const std::string& t : texts) input += t + "\n";
  // Splitting on whitespace is enough because none of the texts contains any. The script prints
  // the bits of each double as an unsigned integer.
  const std::string script = R"(
import struct, sys
for line in open(sys.argv[1]).read().split():
    print(struct.unpack('<Q', struct.pack('<d', float(line)))[0])
)";
  std::istringstream expected(python_on_file(script, input));
  for (const std::string& t : texts) {
    std::uint64_t want = 0;
    ASSERT_TRUE(expected >> want);
    const auto r = call("cast", {V(Value(t)), S("float")});
    ASSERT_TRUE(r && r->get() && r->get()->is_f64()) << t;
    // Comparing bits instead of values demands the exact nearest double and also tells -0 from 0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*r->get()->if_f64()), want) << t;
  }
}

// JSON text against Python's reader and writer: our compact text of each document equals
// Python's compact text with sorted keys, and our reading gives the kinds Python gives.
TEST(ConditionalFunctionsTest, JsonRoundTripMatchesPython) {
  // Each document must stay on one physical line, as the script splits its input at newlines. The
  // \n in the last one is a JSON escape inside a raw string, not a line break.
  const std::vector<std::string> texts = {
      R"(null)",
      R"(true)",
      R"( [1, 2] )",
      R"({"b": 1, "a": [true, false, null], "": {}})",
      R"({"é": 1, "z": 2, "Z": 3, "aa": 4, "a": 5})",
      R"([-1, 0, 18446744073709551615, -9223372036854775808])",
      R"(["tab\there", "quote\" back\\ slash /", "\u0001\u001f\u007f", "\ud83d\ude00 é"])",
      R"({"a": {"b": {"c": [[[]], {}]}}})",
      R"([1.5, -0.25, 0.1, 3.0, 100.0, 1e300, 2.5e-300, 1e-7, 12345678.875])",
      R"("\u00e9\n")",
  };
  std::string input;
  std::vector<std::string> ours;
  for (const std::string& t : texts) {
    const auto v = call("deserialize_json", {V(Value(t))});
    ASSERT_TRUE(v) << t << ": " << v.error();
    // The value just read is written back at once, so a fault in either direction can show in the
    // comparison with Python.
    const auto s = call("serialize_json", {*v});
    ASSERT_TRUE(s && s->get()->is_string()) << t;
    ours.push_back(s->get()->string_ref());
    // Documents take two lines each, the original and then our text; the script relies on this
    // alternation to pair them.
    input += t + "\n" + ours.back() + "\n";
  }
  // For each pair: Python's compact text of the original, and whether our text reads back to
  // the same document with the same kinds (ints stay ints, floats stay floats).
  const std::string script = R"(
import json, sys
def same(a, b):
    if type(a) is not type(b): return False
    if isinstance(a, dict): return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list): return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')
for orig, ours in zip(lines[0::2], lines[1::2]):
    doc = json.loads(orig)
    print(json.dumps(doc, separators=(',', ':'), sort_keys=True, ensure_ascii=False))
    print(same(doc, json.loads(ours)))
)";
  std::istringstream out(python_on_file(script, input));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string python_text, same;
    ASSERT_TRUE(std::getline(out, python_text) && std::getline(out, same));
    // Python's == treats 1, 1.0 and True as equal, so the script's same() compares types first. A
    // float written without its fraction would come back as an int and print False.
    EXPECT_EQ(same, "True") << texts[i] << " -> " << ours[i];
    // Python writes floats in its own exponent style; the float document is checked by reading.
    if (texts[i].find('.') == std::string::npos) {
      // Sorting is by code point in Python, which gives Z, a, aa, z, é for the document with five
      // keys.
      EXPECT_EQ(ours[i], python_text) << texts[i];
    }
  }
}

// Serializing keeps the float kind visible: 1.0 is written as 1.0 here, while cast to string gives
// 1. NULL becomes the text "null" when written, but a NULL argument to the reader stays NULL.
TEST(ConditionalFunctionsTest, JsonFunctionsEdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  cond_expect_cases({
      {"serialize_json", {M}, M},
      {"serialize_json", {N()}, S("null")},
      {"serialize_json", {F(nan)}, S("null")},
      {"serialize_json", {V(Value::array({Value(inf), Value(1.0)}))}, S("[null,1.0]")},
      {"serialize_json", {Bin({1, 2, 255})}, S("[1,2,255]")},
      {"serialize_json", {S("x")}, S("\"x\"")},
      {"deserialize_json", {M}, M},
      {"deserialize_json", {N()}, N()},
      {"deserialize_json", {S("[1, 2]")}, V(Value::array({Value::u64(1), Value::u64(2)}))},
      {"deserialize_json", {S("-3")}, I(-3)},
      {"deserialize_json", {S(" \"s\"\n")}, S("s")},
  });
  // Text that is not one JSON value.
  for (const char* bad : {"{", "", "[1,]", "1 2", "nul", "{'a': 1}", "[1e999]"}) {
    // A complete value followed by more text, as in "1 2", is an error, not a partial read. The
    // number 1e999 fails here, whereas cast turns such text into infinity.
    const auto r = call("deserialize_json", {S(bad)});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), EvalErrorKind::ParsingError) << bad;
    // Only the prefix is pinned; the rest of the message comes from the JSON reader.
    EXPECT_TRUE(r.error().message().starts_with("Error in deserialize_json when parsing json: ")) << r.error();
  }
  // Other kinds of argument.
  for (const EvalValue& arg : {U(5), Bin({'1'}), V(Value::array())}) {
    // A binary value holding the byte of a valid JSON digit is still refused, because the argument
    // must be a string.
    const auto r = call("deserialize_json", {arg});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Function deserialize_json not supported on argument(s) " + debug_string({arg}));
  }
}

// Text from a peer can nest arbitrarily deep: the reader stops at a fixed depth with an error
// instead of running out of stack, and everything within the bound still reads and writes.
TEST(ConditionalFunctionsTest, DeserializeJsonBoundsNesting) {
  // Builds depth opening characters followed by as many closing ones, so a depth of 2 gives [[]].
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // 127 levels is the deepest array accepted and 128 the first refused. Writing the value back
  // shows that the writer handles every depth the reader lets through.
  const auto ok = call("deserialize_json", {V(Value(nested(127, '[', ']')))});
  ASSERT_TRUE(ok) << ok.error();
  const auto back = call("serialize_json", {*ok});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get()->string_ref(), nested(127, '[', ']'));
  EXPECT_FALSE(call("deserialize_json", {V(Value(nested(128, '[', ']')))}));
  std::string deep_objects;
  // Each piece opens an object inside the previous one and none is closed, giving about a million
  // bytes of nesting through objects instead of arrays.
  for (int i = 0; i < 200000; ++i) deep_objects += "{\"a\":";
  // The first text is well formed and can fail only for its depth. The other two never close, so
  // the reader meets the nesting before it could reach the end of the text.
  for (const std::string& text : {nested(1000000, '[', ']'), std::string(1000000, '['), deep_objects}) {
    const auto r = call("deserialize_json", {V(Value(text))});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EvalErrorKind::ParsingError);
  }
}

TEST(ConditionalFunctionsTest, RequestInfo) {
  // call() passes a null context by default, which stands for evaluation outside a request.
  EXPECT_TRUE(call("request_info", {})->is_missing());
  const EvalContext ctx("0f8fad5b-d9cb-469f-a165-70867728950e", "my-app", "2026-12-17T19:00:00Z");
  const auto r = call("request_info", {}, &ctx);
  ASSERT_TRUE(r);
  // The constructor takes the request id before the app id, while the object lists app_id first.
  // Comparing the whole text pins the member order and would reveal swapped values.
  EXPECT_EQ(types::to_json_string(*r->get()),
            R"({"app_id":"my-app","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("start_time":"2026-12-17T19:00:00Z"})");
}

}  // namespace
}  // namespace zelto::zql_shared::functions
