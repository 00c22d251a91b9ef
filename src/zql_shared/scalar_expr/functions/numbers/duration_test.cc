/*
 * Tests duration_cast and duration_format the way an evaluator reaches them: call() looks the
 * function up by name in the registry and runs it through eval_function. Two tables pin the
 * accepted texts, the rejected ones and the 64-bit bounds, and a third pins which argument decides
 * when several are MISSING, NULL or of a wrong kind. Two randomized tests follow: one compares the
 * written seconds with Python's, so it needs python3 on the machine, and one formats amounts and
 * casts them back. The generators have fixed seeds, so a failure can be repeated.
 */
#include "zql_shared/scalar_expr/functions/numbers/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

#include "test_support/run.h"
#include "types/value/value_json.h"

namespace zelto::zql_shared::functions {
namespace {

using types::Value;

// A default-constructed EvalValue is MISSING, while kNull holds a Value that is null. The two must
// stay distinct, because the functions pass each of them through as itself.
const EvalValue kDurationMissing;
const EvalValue kNull{Value()};
// Wraps a text as an argument; it is used for duration texts and for unit names alike.
EvalValue S(std::string s) { return EvalValue(Value(std::move(s))); }

// Through the registry, as the evaluator calls them; the name is written in upper case to go
// through the name lookup's lower-casing too.
EvalResult call(std::string_view name, std::vector<EvalValue> args) {
  // The cast to unsigned char matters: std::toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto fn = FuncName::lookup(upper, false);
  EXPECT_TRUE(fn.has_value()) << name;
  // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used in one that returns a
  // value. Without this return the lines below would dereference an empty optional.
  if (!fn) return EvalValue::missing();
  // The entry carries the lower-case name although the lookup was made in upper case. The argument
  // bounds checked next must match min_args and max_args of the two classes.
  EXPECT_EQ(fn->name, name);
  EXPECT_EQ(fn->min_args, 1);
  EXPECT_EQ(fn->max_args, 2);
  EXPECT_TRUE(fn->deterministic);
  return eval_function(*fn, std::move(args), nullptr, true);
}

// The expected outcome: a value, or the kind of the error.
struct Want {
  // Both constructors are implicit on purpose, so that a table row can hold either a Value or an
  // error kind. Each sets one of the two optionals and leaves the other empty, and expect() relies
  // on that.
  Want(Value v) : value(std::move(v)) {}
  Want(EvalErrorKind k) : error(k) {}
  std::optional<Value> value;
  std::optional<EvalErrorKind> error;
};

// Renders either outcome, so a failure message can be built without knowing whether the call
// succeeded.
std::string show(const EvalResult& r) { return r ? r->debug_string() : r.error().debug(); }

// The ASSERT macros return from this helper only, not from the test that called it. A table loop
// therefore goes on to its next row after a failure, and one run reports every bad row.
void expect(const EvalResult& r, const Want& want, const std::string& what) {
  if (want.error) {
    ASSERT_FALSE(r.has_value()) << what << " gave " << show(r);
    EXPECT_EQ(r.error().kind(), *want.error) << what << ": " << r.error();
  } else {
    // Must come before the comparison, since *r may only be read when the result holds a value.
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
    EXPECT_EQ(*r, EvalValue(*want.value)) << what << " gave " << show(r);
  }
}

constexpr auto kWrong = EvalErrorKind::WrongArguments;
constexpr auto kOverflow = EvalErrorKind::Overflow;
// As nanoseconds this is 2562047h47m16.854775807s: 2562047 * 3600 + 47 * 60 + 16 = 9223372036
// seconds, plus the fraction.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(DurationCastTest, ReadsDurationTexts) {
  // An empty unit means that the call is made with one argument, which tests the default. It is
  // not the same as the unit "", which is passed on and must be rejected.
  struct Case {
    std::string text;
    std::optional<std::string> unit;
    Want want;
  };
  // Worked rows: "1h59m59.999s" is 7199.999 seconds, so 7199999 ms. "30s5" is 30 seconds and 5
  // nanoseconds. "-0.0009" is less than one millisecond, so it truncates to 0 and comes back as
  // U64 in spite of its sign. "153722868m" is 9223372080 seconds, just past the largest amount.
  const Case cases[] = {
      {"1h30m", {}, Value::u64(5'400'000)},
      {"90m", {}, Value::u64(5'400'000)},
      {"1m30", {}, Value::u64(90'000)},
      {"1m30s", "ms", Value::u64(90'000)},
      {"1h0m0s", "millis", Value::u64(3'600'000)},
      {"1h59m59.999s", {}, Value::u64(7'199'999)},
      {"1.5", {}, Value::u64(1'500)},
      {"1.5s", "SECONDS", Value::f64(1.5)},
      {"90", "sec", Value::f64(90.0)},
      {"2.0000000019s", "ns", Value::u64(2'000'000'001)},  // the tenth fraction digit is cut
      {"0.0000000019", "ns", Value::u64(1)},
      {"-2.5", "us", Value::i64(-2'500'000)},
      {"+2.5", "micros", Value::u64(2'500'000)},
      {"-1.9999", "ms", Value::i64(-1'999)},  // toward zero
      {"-0.0009", "ms", Value::u64(0)},
      {"-0.5", "seconds", Value::f64(-0.5)},
      {"30s5", "ns", Value::u64(30'000'000'005)},
      {"75s", "ms", Value::u64(75'000)},  // seconds are not bounded without minutes
      {"", {}, Value::u64(0)},
      {"-", {}, Value::u64(0)},
      {"+", "sec", Value::f64(0.0)},
      {"007m", {}, Value::u64(420'000)},
      {"1s", "\u039cS", Value::u64(1'000'000)},  // upper-case mu lower-cases to U+03BC
      {"1s", "Microseconds", Value::u64(1'000'000)},
      {"1s", "nano", Value::u64(1'000'000'000)},
      // Rules of the text.
      {"1h90m", {}, kWrong},
      {"1h30", {}, kWrong},  // seconds after hours need minutes
      {"1h30s", {}, kWrong},
      {"1m60s", {}, kWrong},
      {"1m60", {}, kWrong},
      {"-250ms", {}, kWrong},  // "m" is minutes, then "s" has no digits
      {"1H", {}, kWrong},
      {"1h2h", {}, kWrong},
      {"1m1h", {}, kWrong},
      {"1m2m", {}, kWrong},
      {"1s2s", {}, kWrong},
      {"1s2.5", {}, kWrong},
      {"h", {}, kWrong},
      {"1.", {}, kWrong},
      {".5", {}, kWrong},
      {"1.5ss", {}, kWrong},
      {"1.5s1", {}, kWrong},
      {"1.5m", {}, kWrong},
      {"1 s", {}, kWrong},
      {" 1s", {}, kWrong},
      {"+-1s", {}, kWrong},
      {"1s", "week", kWrong},
      {"1s", "min", kWrong},
      {"1s", "\u00b5s", kWrong},  // the micro sign is not the Greek letter
      {"1s", "", kWrong},
      // 64-bit bounds: the largest amount reads, one nanosecond more does not.
      {"2562047h47m16.854775807s", "ns", Value::u64(kMax)},
      {"-2562047h47m16.854775807s", "ns", Value::i64(-kMax)},
      {"0s9223372036854775807", "ns", Value::u64(kMax)},
      {"9223372036.854775807", "ns", Value::u64(kMax)},
      {"2562047h47m16.854775808s", "ns", kOverflow},
      {"1s9223372036854775807", "ns", kOverflow},
      {"9223372036.854775808", "ns", kOverflow},
      {"2562048h", "ns", kOverflow},
      {"153722868m", "ns", kOverflow},
      {"9223372036854775808m", "ns", kOverflow},  // the number itself
      {"99999999999999999999999", {}, kOverflow},
      {"0s99999999999999999999", {}, kOverflow},
  };
  for (const Case& c : cases) {
    std::vector<EvalValue> args{S(c.text)};
    if (c.unit) args.push_back(S(*c.unit));
    // The last argument spells out the call, so that a failing row can be found by its text.
    expect(call("duration_cast", std::move(args)), c.want,
           "duration_cast(\"" + c.text + "\"" + (c.unit ? ", \"" + *c.unit + "\"" : "") + ")");
  }
}

TEST(DurationFormatTest, WritesDurations) {
  // As in the cast table, an empty unit leaves the argument out; the default then depends on
  // whether the value is an integer or an F64.
  struct Case {
    Value value;
    std::optional<std::string> unit;
    Want want;
  };
  // The largest U64 ends in 615 but is written with 616, because the nearest double to 2^64 - 1 is
  // 2^64 itself, or 18446744073.709551616 seconds. The overflow rows sit just outside the range:
  // 18446744073710 ms is 18446744073710000000 ns, which is more than 2^64.
  const Case cases[] = {
      {Value::u64(5'400'000), {}, Value("1h30m0s")},
      {Value::u64(1'500), {}, Value("1.5s")},
      {Value::u64(0), {}, Value("0s")},
      {Value::u64(61'000), {}, Value("1m1s")},
      {Value::i64(-61'000), {}, Value("-1m1s")},
      {Value::u64(3'600'000'000'000), "ns", Value("1h0m0s")},
      {Value::u64(3'600'000'000'001), "NS", Value("1h0m0.000000001s")},
      {Value::u64(1), "ns", Value("0.000000001s")},
      {Value::u64(1), "\u039cs", Value("0.000001s")},
      {Value::f64(1.25), {}, Value("1.25s")},
      {Value::f64(-0.001), {}, Value("-0.001s")},
      {Value::f64(-0.0), {}, Value("0s")},
      {Value::f64(7200.5), "sec", Value("2h0m0.5s")},
      {Value::f64(1.5), "ms", Value("0.0015s")},
      {Value::i64(90), "seconds", Value("1m30s")},
      {Value::f64(3.6e9), {}, Value("1000000h0m0s")},  // never an exponent
      // The largest amounts: 2^64 - 1 and -2^63 nanoseconds, through doubles.
      {Value::u64(std::numeric_limits<std::uint64_t>::max()), "ns", Value("5124095h34m33.709551616s")},
      {Value::i64(std::numeric_limits<std::int64_t>::min()), "ns", Value("-2562047h47m16.854775808s")},
      {Value::u64(18'446'744'073'710), "ms", kOverflow},
      {Value::u64(std::numeric_limits<std::uint64_t>::max()), {}, kOverflow},
      {Value::i64(-9'223'372'036'855), "ms", kOverflow},
      {Value::f64(1e300), {}, kOverflow},  // the product is no longer finite
      {Value::f64(std::numeric_limits<double>::infinity()), {}, kWrong},
      {Value::f64(std::numeric_limits<double>::quiet_NaN()), "ms", kWrong},
      {Value::u64(90), "min", kWrong},
      {Value::u64(90), "", kWrong},
      {Value("90"), {}, kWrong},
      {Value(true), {}, kWrong},
      {Value::array(), {}, kWrong},
  };
  for (const Case& c : cases) {
    std::vector<EvalValue> args{EvalValue(c.value)};
    if (c.unit) args.push_back(S(*c.unit));
    expect(call("duration_format", std::move(args)), c.want,
           "duration_format(" + c.value.debug_string() + (c.unit ? ", \"" + *c.unit + "\"" : "") + ")");
  }
}

// MISSING and NULL are answered in argument order, before any later argument is looked at.
TEST(DurationFunctionsTest, MissingNullAndKindsInArgumentOrder) {
  struct Case {
    std::string_view fn;
    std::vector<EvalValue> args;
    char want;  // M: MISSING, N: NULL, E: WrongArguments
  };
  // A wrong kind for the text of duration_cast and for either function's unit, but a valid number
  // for duration_format.
  const EvalValue five{Value(5)};
  // The rows with "bad" and five before a MISSING unit show two stages. A wrong kind fails at
  // once, giving 'E', but a text that does not read fails only after the unit has been looked at,
  // so there MISSING wins.
  const Case cases[] = {
      {"duration_cast", {kDurationMissing}, 'M'},
      {"duration_cast", {kNull}, 'N'},
      {"duration_cast", {kDurationMissing, kNull}, 'M'},
      {"duration_cast", {kNull, kDurationMissing}, 'N'},
      {"duration_cast", {kNull, five}, 'N'},
      {"duration_cast", {S("1s"), kDurationMissing}, 'M'},
      {"duration_cast", {S("1s"), kNull}, 'N'},
      {"duration_cast", {S("bad"), kDurationMissing}, 'M'},
      {"duration_cast", {five, kDurationMissing}, 'E'},
      {"duration_cast", {S("1s"), five}, 'E'},
      {"duration_format", {kDurationMissing}, 'M'},
      {"duration_format", {kNull, S("nope")}, 'N'},
      {"duration_format", {five, kDurationMissing}, 'M'},
      {"duration_format", {five, kNull}, 'N'},
      {"duration_format", {S("5"), kNull}, 'E'},
      {"duration_format", {five, five}, 'E'},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.fn) + debug_string(c.args);
    auto r = call(c.fn, c.args);
    if (c.want == 'E') {
      expect(r, kWrong, what);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
    // An ordinary value maps to '?', which matches neither 'M' nor 'N', so a call that computes
    // something here fails the test.
    EXPECT_EQ(r->is_missing() ? 'M' : r->is_null() ? 'N' : '?', c.want) << what << " gave " << show(r);
  }
  // The error shows the function and every argument.
  auto r = call("duration_cast", {five});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Function duration_cast not supported on argument(s) [U64(5)]");
  r = call("duration_format", {EvalValue(Value::u64(90)), S("min")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Function duration_format not supported on argument(s) [U64(90), String(\"min\")]");
  // This number would fit in an unsigned 64-bit integer but is above 2^63 - 1, so it is Overflow
  // and not a text that does not read.
  r = call("duration_cast", {S("9999999999999999999s")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Result of duration_cast on arguments [String(\"9999999999999999999s\")] does not fit in result type");
  // A borrowed argument counts as the value it refers to.
  const Value text("1m1s");
  // The argument refers to text instead of holding its own value, so text has to outlive the call.
  r = call("duration_cast", {EvalValue::borrowed(text)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, EvalValue(Value::u64(61'000)));
}

// The seconds are written with the shortest digits that read back as the same double, in plain
// decimal; Python's float repr (shortest round trip) turned into plain decimal is the oracle.
TEST(DurationFormatTest, SecondsAgreeWithPythonShortestRepr) {
  std::mt19937_64 rng(20261217);
  Value::Array nanos;
  std::vector<std::uint64_t> ours;
  for (int i = 0; i < 400; ++i) {
    // Below a minute, so the whole text is the seconds; every magnitude of fraction.
    const std::uint64_t n = rng() % 60'000'000'000 / (std::uint64_t{1} << (rng() % 36));
    // ours and nanos receive the same numbers in the same order. The script prints one line per
    // number, and the loop below pairs lines with numbers by position alone.
    ours.push_back(n);
    nanos.push_back(Value::u64(n));
  }
  // repr may use an exponent, as in 1e-09; formatting it through Decimal with "f" gives
  // 0.000000001. A whole number such as 5.0 loses its ".0" and becomes "5s". str.removesuffix
  // needs Python 3.9 or later.
  const std::string script = R"PY(
import json, sys
from decimal import Decimal
for n in json.loads(sys.stdin.read()):
    print(format(Decimal(repr(n / 1e9)), "f").removesuffix(".0") + "s")
)PY";
  int status = 0;
  const std::string out = test_support::run_with_input(
      "python3 -c " + test_support::shell_quote(script), types::to_json_string(Value(std::move(nanos))), &status);
  // Checked before any line is read, so a missing interpreter or a script error is reported as
  // such and not as a wrong duration.
  ASSERT_EQ(test_support::exit_code(status), 0) << out;
  std::size_t start = 0;
  for (std::uint64_t n : ours) {
    const std::size_t end = out.find('\n', start);
    // Stops the test if the script printed fewer lines than there are numbers; end + 1 would
    // otherwise wrap to 0 and start over.
    ASSERT_NE(end, std::string::npos) << out;
    const std::string want = out.substr(start, end - start);
    start = end + 1;
    auto r = call("duration_format", {EvalValue(Value::u64(n)), S("ns")});
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error();
    EXPECT_EQ(*r, EvalValue(Value(want))) << n << " ns";
  }
}

// What duration_format writes, duration_cast reads back to the same amount, as long as the
// amount is exact in a double.
TEST(DurationFunctionsTest, FormatThenCastRoundTrips) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The shift is 11 to 60 bits, which leaves between 53 and 4 bits, so small and large
    // magnitudes both occur.
    const std::int64_t magnitude = static_cast<std::int64_t>(rng() >> (11 + rng() % 50));  // below 2^53
    const std::int64_t n = (rng() & 1) ? -magnitude : magnitude;
    // Zero has to be U64 here, also when the negative sign was drawn, because duration_cast gives
    // I64 only for negative amounts.
    const Value v = n < 0 ? Value::i64(n) : Value::u64(static_cast<std::uint64_t>(n));
    for (const char* unit : {"ns", "us", "ms"}) {
      // Nanoseconds in one unit, told apart by the first letter of the unit.
      const std::int64_t size = unit[0] == 'n' ? 1 : unit[0] == 'u' ? 1'000 : 1'000'000;
      // Skips amounts whose nanoseconds exceed 2^53, where a double no longer holds every integer.
      // For "ms" the largest magnitude tried is 9007199254. Dividing the bound avoids overflow in
      // a multiplication.
      if (magnitude > (std::int64_t{1} << 53) / size) continue;
      auto text = call("duration_format", {EvalValue(v), S(unit)});
      ASSERT_TRUE(text.has_value()) << v.debug_string() << ": " << text.error();
      // Feeds back the value that duration_format returned, with the same unit, so both directions
      // must agree on the unit's size.
      auto back = call("duration_cast", {*text, S(unit)});
      ASSERT_TRUE(back.has_value()) << text->debug_string() << ": " << back.error();
      EXPECT_EQ(*back, EvalValue(v)) << text->debug_string() << " " << unit;
    }
  }
}

}  // namespace
}  // namespace zelto::zql_shared::functions
