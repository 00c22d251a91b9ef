/*
 * Implements the arithmetic operators, rounding and the one- and two-argument math functions on
 * dynamically typed values. Operands are first checked for MISSING, NULL and wrong kinds. Integer
 * work is then done exactly in 128 bits and the result is given a kind, mostly by by_sign, or
 * reported as Overflow; one double operand turns a binary operator into a double operation. There
 * is one constant object per operation, and the tables at the end map names to these objects and
 * are handed out as spans by the families functions.
 */
#include "zql_shared/scalar_expr/functions/numbers/math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "zql_shared/scalar_expr/functions/families.h"

namespace zelto::zql_shared::functions::math {

using types::Value;

namespace {

// Every exact integer result of two 64-bit operands (products of magnitudes up to 2^63 each,
// sums and differences up to 2^65) fits in 128 bits, so results are computed exactly first and
// their kind chosen afterwards.
__extension__ typedef __int128 i128;
// Needed for the product of two U64 operands, which can come close to 2^128 and would overflow the
// signed type.
__extension__ typedef unsigned __int128 u128;

// The limits are held as i128 so that comparisons and negation happen in 128 bits: -kI64Min is
// 2^63 here, which std::int64_t cannot represent.
constexpr i128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr i128 kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr i128 kU64Max = std::numeric_limits<std::uint64_t>::max();

// u64() and i64() narrow without a check, so callers must have tested the range. A value outside
// it would wrap silently, for example -1 to 2^64 - 1.
EvalValue u64(i128 n) { return EvalValue(Value::u64(static_cast<std::uint64_t>(n))); }
EvalValue i64(i128 n) { return EvalValue(Value::i64(static_cast<std::int64_t>(n))); }
EvalValue f64(double x) { return EvalValue(Value::f64(x)); }
EvalValue null() { return EvalValue(Value::null()); }

// The arguments are turned into text only here and in overflow(), so a successful call does not
// pay for it.
EvalError wrong(std::string_view name, const std::vector<EvalValue>& args) {
  return EvalError::wrong_arguments(std::string(name), debug_string(args));
}

bool in_i64(i128 r) { return r >= kI64Min && r <= kI64Max; }

// The exact result r as U64 when not negative, I64 when negative; Overflow when it fits neither.
EvalResult by_sign(i128 r, std::string_view op, const std::vector<EvalValue>& args) {
  // Zero counts as not negative, so an I64 operation that ends here with 0 gives U64(0).
  // Operations that must keep a signed zero call i64() themselves.
  if (r >= 0) {
    if (r > kU64Max) return std::unexpected(overflow(op, args));
    return u64(r);
  }
  if (r < kI64Min) return std::unexpected(overflow(op, args));
  return i64(r);
}

// An integer operand: its exact value and whether it is of the signed kind.
struct Int {
  // The kind is kept beside the value because it cannot be read off the sign: I64(5) and U64(5)
  // have the same v, but Plus treats them differently.
  i128 v;
  bool is_signed;
};

// The value must already be known to be an integer. For a double or a non-number if_u64() has
// nothing to point to, and its result is dereferenced untested.
Int integer(const Value& v) {
  if (const std::int64_t* i = v.if_i64()) return {*i, true};
  return {*v.if_u64(), false};
}

// A number as a double: the nearest double, a U64 read as unsigned and an I64 as signed.
double to_double(const Value& v) {
  if (const double* f = v.if_f64()) return *f;
  if (const std::int64_t* i = v.if_i64()) return static_cast<double>(*i);
  // Above 2^53 the conversion may round, so an integer mixed with a double can lose its low
  // digits.
  return static_cast<double>(*v.if_u64());
}

// Also true for -0.0, which compares equal to 0.0. Anything that is not a number gives false and
// is left to the kind check in binary().
bool is_zero(const Value& v) {
  if (const std::uint64_t* u = v.if_u64()) return *u == 0;
  if (const std::int64_t* i = v.if_i64()) return *i == 0;
  if (const double* f = v.if_f64()) return *f == 0.0;
  return false;
}

// A null pointer means MISSING, whether the argument itself is MISSING or the list is too short.
const Value* operand(const std::vector<EvalValue>& args, std::size_t i) {
  return i < args.size() ? args[i].get() : nullptr;
}

// The shared order of the binary operators: MISSING, NULL (either side, whatever the other one
// is), a zero divisor for / and %, then both must be numbers; a float makes it a float operation.
template <class IntOp, class FloatOp>
EvalResult binary(std::string_view name, bool divides, const std::vector<EvalValue>& args, IntOp int_op,
                  FloatOp float_op) {
  const Value* a = operand(args, 0);
  const Value* b = operand(args, 1);
  if (!a || !b) return EvalValue::missing();
  if (a->is_null() || b->is_null()) return null();
  // Tested before the choice between integers and doubles, so x / 0.0 is WrongArguments and not
  // infinity. It also keeps the integer operators from ever dividing by zero.
  if (divides && is_zero(*b)) return std::unexpected(wrong(name, args));
  if (!a->is_number() || !b->is_number()) return std::unexpected(wrong(name, args));
  if (a->if_f64() || b->if_f64()) return f64(float_op(to_double(*a), to_double(*b)));
  // integer() may be called here because the lines above have ruled out non-numbers and doubles.
  return int_op(integer(*a), integer(*b), args);
}

// x rounded to a multiple of 10^k, halves away from zero; 0 when 10^k exceeds 128 bits.
i128 round_to_power_of_ten(i128 x, i128 k) {
  // 10^38 is the largest power of ten below 2^127. From 10^39 on, an operand of at most 2^64 is
  // far less than half the power, so it rounds to 0.
  if (k >= 39) return 0;
  i128 p = 1;
  for (i128 i = 0; i < k; ++i) p *= 10;
  // Division truncates toward zero and the remainder has the sign of x, so rounding away from zero
  // moves q in the direction of x. For x = -15 and k = 1, q is -1 and r is -5; twice 5 reaches 10,
  // q becomes -2 and the result is -20. For x = 14 the result is 10.
  i128 q = x / p;
  const i128 r = x % p;
  // |r| <= |x| <= 2^64, so doubling it stays far inside 128 bits.
  if (2 * (r < 0 ? -r : r) >= p) q += x < 0 ? -1 : 1;
  return q * p;
}

// 10.0^t by repeated squaring (t >= 0).
double power_of_ten(std::int64_t t) {
  // Each set bit of t multiplies in the matching square. For t = 5, result takes 10, base passes
  // through 100 to 10000, and result becomes 100000. A large t ends in infinity, which
  // round_double() tests for.
  double result = 1.0;
  double base = 10.0;
  while (t != 0) {
    if (t & 1) result *= base;
    t >>= 1;
    if (t != 0) base *= base;
  }
  return result;
}

// Scales by 10^d, rounds to a whole number with halves away from zero, and scales back: 1.25 with
// d = 1 becomes 12.5, then 13, then 1.3. A negative d rounds to the left of the decimal point.
double round_double(double x, std::int64_t d) {
  // NaN and the infinities have no decimals to round.
  if (!std::isfinite(x)) return x;
  // Keeps -t below representable, which it would not be for the smallest 64-bit value, and limits
  // power_of_ten() to 32 steps.
  const std::int64_t t = std::clamp<std::int64_t>(d, std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
  const double u = t >= 0 ? power_of_ten(t) : 1.0 / power_of_ten(-t);
  // With so many decimals asked for that 10^t is infinite, the number stays as it is.
  if (!std::isfinite(u)) return x;
  // Here 10^-t was infinite, so the place lies beyond the range of a double and the number rounds
  // to 0. Going on would compute 0 / 0 and return NaN.
  if (u == 0.0) return 0.0;
  const double scaled = u * x;
  // A number too large to scale has no digits at that place: it is its own rounding (dividing
  // the infinity back would give infinity for a finite number).
  if (!std::isfinite(scaled)) return x;
  return std::round(scaled) / u;
}

}  // namespace

EvalError overflow(std::string_view op, const std::vector<EvalValue>& args) {
  return EvalError::overflow(std::string(op), debug_string(args));
}

EvalResult u_plus_i(std::int64_t s, std::uint64_t u, const std::vector<EvalValue>& args) {
  // u is widened to 128 bits as well, so the sum is exact. -5 and 3 give I64(-2), while -3 and 5
  // give U64(2).
  return by_sign(static_cast<i128>(s) + u, "+", args);
}

EvalResult u_mult_i(std::int64_t s, std::uint64_t u, const std::vector<EvalValue>& args) {
  // The product of a non-negative s and u stays below 2^127, so the later cast to i128 keeps its
  // value.
  if (s >= 0) {
    const u128 p = static_cast<u128>(s) * u;
    if (p > static_cast<u128>(kU64Max)) return std::unexpected(overflow("*", args));
    return u64(static_cast<i128>(p));
  }
  // With a negative s, a u beyond the signed range is Overflow whatever s is. The result below is
  // I64 throughout, also when u is 0.
  if (u > static_cast<std::uint64_t>(kI64Max)) return std::unexpected(overflow("*", args));
  const i128 p = static_cast<i128>(s) * u;
  if (p < kI64Min) return std::unexpected(overflow("*", args));
  return i64(p);
}

EvalResult Plus::eval(std::vector<EvalValue> args, const EvalContext*) const {
  return binary(
      "+", false, args,
      [](Int a, Int b, const std::vector<EvalValue>& all) -> EvalResult {
        if (a.is_signed && b.is_signed) {
          // A sum of two signed integers stays signed, also when it is not negative.
          const i128 r = a.v + b.v;
          if (!in_i64(r)) return std::unexpected(overflow("+", all));
          return i64(r);
        }
        // u_plus_i() takes the signed operand first, so the operands are swapped when b is the
        // signed one; addition allows that.
        if (a.is_signed) return u_plus_i(static_cast<std::int64_t>(a.v), static_cast<std::uint64_t>(b.v), all);
        if (b.is_signed) return u_plus_i(static_cast<std::int64_t>(b.v), static_cast<std::uint64_t>(a.v), all);
        return by_sign(a.v + b.v, "+", all);
      },
      [](double a, double b) { return a + b; });
}

EvalResult Minus::eval(std::vector<EvalValue> args, const EvalContext*) const {
  return binary(
      "-", false, args,
      [](Int a, Int b, const std::vector<EvalValue>& all) -> EvalResult {
        // The operands are widened, so two unsigned ones may give a negative difference: 3 - 5 is
        // I64(-2). Two signed ones with a non-negative difference give U64, unlike a sum.
        const i128 d = a.v - b.v;
        // Two signed operands are range-tested as signed before the sign picks the kind.
        if (a.is_signed && b.is_signed && !in_i64(d)) return std::unexpected(overflow("-", all));
        return by_sign(d, "-", all);
      },
      [](double a, double b) { return a - b; });
}

EvalResult Multiply::eval(std::vector<EvalValue> args, const EvalContext*) const {
  return binary(
      "*", false, args,
      [](Int a, Int b, const std::vector<EvalValue>& all) -> EvalResult {
        if (a.is_signed && b.is_signed) {
          // Two I64 factors give at most 2^126, so the product is exact. It stays I64 where it
          // fits. A positive product above that becomes U64, as for -2^63 times -1, and a negative
          // one is Overflow.
          const i128 p = a.v * b.v;
          if (in_i64(p)) return i64(p);
          if (p < 0 || p > kU64Max) return std::unexpected(overflow("*", all));
          return u64(p);
        }
        if (a.is_signed) return u_mult_i(static_cast<std::int64_t>(a.v), static_cast<std::uint64_t>(b.v), all);
        if (b.is_signed) return u_mult_i(static_cast<std::int64_t>(b.v), static_cast<std::uint64_t>(a.v), all);
        // Multiplied as unsigned because two large U64 values can exceed the range of i128, and
        // signed overflow is undefined.
        const u128 p = static_cast<u128>(a.v) * static_cast<u128>(b.v);
        if (p > static_cast<u128>(kU64Max)) return std::unexpected(overflow("*", all));
        return u64(static_cast<i128>(p));
      },
      [](double a, double b) { return a * b; });
}

EvalResult Divide::eval(std::vector<EvalValue> args, const EvalContext*) const {
  return binary(
      "/", true, args,
      [](Int a, Int b, const std::vector<EvalValue>& all) -> EvalResult {
        if (!a.is_signed && b.is_signed && b.v < 0) {
          // An unsigned number over a negative one is negative (or a signed 0).
          const i128 q = a.v / -b.v;
          // The magnitude may be as large as 2^63, since -2^63 is a valid I64. So 2^63 over -1
          // fits, and 2^63 + 1 over -1 is Overflow.
          if (q > -kI64Min) return std::unexpected(overflow("/", all));
          return i64(-q);
        }
        // A negative signed dividend over an unsigned divisor stays signed, also when it is 0.
        if (a.is_signed && !b.is_signed && a.v < 0) return i64(a.v / b.v);
        // The remaining pairs take their kind from the sign of the quotient. -2^63 over -1, which
        // would overflow in 64 bits, gives U64(2^63).
        return by_sign(a.v / b.v, "/", all);
      },
      [](double a, double b) { return a / b; });
}

EvalResult Modulo::eval(std::vector<EvalValue> args, const EvalContext*) const {
  return binary(
      "%", true, args,
      [](Int a, Int b, const std::vector<EvalValue>& all) -> EvalResult {
        // Truncated division: the remainder has the dividend's sign.
        const i128 r = a.v % b.v;
        // Keeps a zero remainder signed for a negative dividend and an unsigned divisor: I64(-6) %
        // U64(3) is I64(0), whereas with I64(-3) as divisor it is U64(0).
        if (a.is_signed && !b.is_signed && a.v < 0) return i64(r);
        return by_sign(r, "%", all);
      },
      [](double a, double b) { return std::fmod(a, b); });
}

EvalResult Neg::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const Value* x = operand(args, 0);
  if (!x) return EvalValue::missing();
  if (x->is_null()) return null();
  if (const double* f = x->if_f64()) return f64(-*f);
  if (const std::uint64_t* u = x->if_u64()) {
    // Widened before negating, as negating the unsigned value itself would wrap. U64(2^63) still
    // fits as the smallest I64; anything larger is Overflow. U64(0) becomes I64(0).
    const i128 r = -static_cast<i128>(*u);
    if (r < kI64Min) return std::unexpected(overflow("-", args));
    return i64(r);
  }
  // I64(-5) becomes U64(5), and the smallest I64 becomes U64(2^63) without overflowing.
  if (const std::int64_t* i = x->if_i64()) return by_sign(-static_cast<i128>(*i), "-", args);
  return std::unexpected(wrong("-", args));
}

EvalResult Round::eval(std::vector<EvalValue> args, const EvalContext*) const {
  std::int64_t d = 0;
  // The digit count is examined before the number, so a MISSING or NULL count decides the result
  // even when the number is NULL or of a wrong kind. A count given as a double is rejected.
  if (args.size() == 2) {
    const Value* digits = args[1].get();
    if (!digits) return EvalValue::missing();
    if (digits->is_null()) return null();
    if (const std::uint64_t* u = digits->if_u64()) {
      // A count beyond the signed range is a huge positive count, not a negative one.
      d = static_cast<std::int64_t>(std::min<std::uint64_t>(*u, static_cast<std::uint64_t>(kI64Max)));
    } else if (const std::int64_t* i = digits->if_i64()) {
      d = *i;
    } else {
      return std::unexpected(wrong("round", args));
    }
  }
  const Value* x = operand(args, 0);
  if (!x) return EvalValue::missing();
  if (x->is_null()) return null();
  if (const double* f = x->if_f64()) return f64(round_double(*f, d));
  if (!x->is_number()) return std::unexpected(wrong("round", args));
  const Int n = integer(*x);
  // An integer has no decimals to remove, so its value stays, but a non-negative I64 comes back as
  // U64.
  if (d >= 0) return n.is_signed ? by_sign(n.v, "round", args) : u64(n.v);
  const i128 r = round_to_power_of_ten(n.v, -static_cast<i128>(d));
  // Rounding up can leave the range of the operand's own kind. The largest I64 rounded to tens is
  // 9223372036854775810, which is Overflow although it would fit in a U64.
  if (n.is_signed ? !in_i64(r) : r > kU64Max) return std::unexpected(overflow("round", args));
  return by_sign(r, "round", args);
}

EvalResult Atan2::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const Value* y = operand(args, 0);
  const Value* x = operand(args, 1);
  if (!y || !x) return EvalValue::missing();
  if (y->is_null() || x->is_null()) return null();
  if (!y->is_number() || !x->is_number()) return std::unexpected(wrong("atan2", args));
  return f64(std::atan2(to_double(*y), to_double(*x)));
}

// This is the name shown in errors. It follows from op_ and not from the table, so a call made
// through the alias "radians" reports "degrees_to_radians".
std::string_view UnaryMath::name() const {
  switch (op_) {
    case UnaryOp::Abs: return "abs";
    case UnaryOp::Ceil: return "ceil";
    case UnaryOp::Floor: return "floor";
    case UnaryOp::Sin: return "sin";
    case UnaryOp::Cos: return "cos";
    case UnaryOp::Tan: return "tan";
    case UnaryOp::Asin: return "asin";
    case UnaryOp::Acos: return "acos";
    case UnaryOp::Atan: return "atan";
    case UnaryOp::Sinh: return "sinh";
    case UnaryOp::Cosh: return "cosh";
    case UnaryOp::Tanh: return "tanh";
    case UnaryOp::Asinh: return "asinh";
    case UnaryOp::Acosh: return "acosh";
    case UnaryOp::Atanh: return "atanh";
    case UnaryOp::DegreesToRadians: return "degrees_to_radians";
    case UnaryOp::RadiansToDegrees: return "radians_to_degrees";
  }
  return "";
}

namespace {

// Works on the magnitude and puts the sign back at the end, which also keeps -0.0. The quotient
// equals sqrt(a*a + 1) - 1 but avoids squaring a, which could overflow, and log1p keeps the
// precision for small a.
double asinh(double x) {
  const double a = std::fabs(x);
  return std::copysign(std::log1p(a + a / (std::hypot(1.0, 1.0 / a) + 1.0 / a)), x);
}

// Below 1 there is no real result. The two separate roots avoid x * x, which is already infinite
// for x = 1e200. A NaN passes the comparison and comes out as NaN.
double acosh(double x) {
  if (x < 1.0) return std::numeric_limits<double>::quiet_NaN();
  return std::log(x + std::sqrt(x - 1.0) * std::sqrt(x + 1.0));
}

// Uses (1 + x) / (1 - x) = 1 + 2x / (1 - x), so log1p stays precise near 0. The ends 1 and -1 give
// the two infinities, and anything outside them gives NaN.
double atanh(double x) { return 0.5 * std::log1p(2.0 * x / (1.0 - x)); }

}  // namespace

EvalResult UnaryMath::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const Value* x = operand(args, 0);
  if (!x) return EvalValue::missing();
  if (x->is_null()) return null();
  if (!x->is_number()) return std::unexpected(wrong(name(), args));
  const bool is_float = x->if_f64() != nullptr;
  // abs, ceil and floor are handled before the conversion to double, so that large integers keep
  // all their digits.
  switch (op_) {
    case UnaryOp::Abs: {
      if (is_float) return f64(std::fabs(*x->if_f64()));
      const i128 n = integer(*x).v;
      // The magnitude is U64 also for a signed operand. The smallest I64 gives 2^63, since the
      // negation is done in 128 bits.
      return u64(n < 0 ? -n : n);
    }
    case UnaryOp::Ceil:
    case UnaryOp::Floor:
      if (is_float) return f64(op_ == UnaryOp::Ceil ? std::ceil(*x->if_f64()) : std::floor(*x->if_f64()));
      // An integer is its own ceiling and floor; only the kind can change, from a non-negative I64
      // to U64.
      return by_sign(integer(*x).v, name(), args);
    default: break;
  }
  const double v = to_double(*x);
  switch (op_) {
    case UnaryOp::Sin: return f64(std::sin(v));
    case UnaryOp::Cos: return f64(std::cos(v));
    case UnaryOp::Tan: return f64(std::tan(v));
    case UnaryOp::Asin: return f64(std::asin(v));
    case UnaryOp::Acos: return f64(std::acos(v));
    case UnaryOp::Atan: return f64(std::atan(v));
    case UnaryOp::Sinh: return f64(std::sinh(v));
    case UnaryOp::Cosh: return f64(std::cosh(v));
    case UnaryOp::Tanh: return f64(std::tanh(v));
    case UnaryOp::Asinh: return f64(asinh(v));
    case UnaryOp::Acosh: return f64(acosh(v));
    case UnaryOp::Atanh: return f64(atanh(v));
    case UnaryOp::DegreesToRadians: return f64(v * 0.017453292519943295);
    case UnaryOp::RadiansToDegrees: return f64(v * 57.29577951308232);
    default: break;
  }
  return std::unexpected(wrong(name(), args));
}

namespace {

// The tables below hold the addresses of these objects, so they need static storage. They are
// constant, and eval() is a const method, so every call can share them.
const Plus kPlus;
const Minus kMinus;
const Multiply kMultiply;
const Divide kDivide;
const Modulo kModulo;
const Neg kNeg;
const Round kRound;
const Atan2 kAtan2;
const UnaryMath kAbs(UnaryOp::Abs);
const UnaryMath kCeil(UnaryOp::Ceil);
const UnaryMath kFloor(UnaryOp::Floor);
const UnaryMath kSin(UnaryOp::Sin);
const UnaryMath kCos(UnaryOp::Cos);
const UnaryMath kTan(UnaryOp::Tan);
const UnaryMath kAsin(UnaryOp::Asin);
const UnaryMath kAcos(UnaryOp::Acos);
const UnaryMath kAtan(UnaryOp::Atan);
const UnaryMath kSinh(UnaryOp::Sinh);
const UnaryMath kCosh(UnaryOp::Cosh);
const UnaryMath kTanh(UnaryOp::Tanh);
const UnaryMath kAsinh(UnaryOp::Asinh);
const UnaryMath kAcosh(UnaryOp::Acosh);
const UnaryMath kAtanh(UnaryOp::Atanh);
const UnaryMath kDegreesToRadians(UnaryOp::DegreesToRadians);
const UnaryMath kRadiansToDegrees(UnaryOp::RadiansToDegrees);

}  // namespace

// Unary minus has a key of its own because binary minus already uses "-". Errors from both show
// "-".
const auto kOperators = std::to_array<FunctionEntry>({
    {"/", &kDivide},
    {"-", &kMinus},
    {"%", &kModulo},
    {"*", &kMultiply},
    {"+", &kPlus},
    {"-::unary", &kNeg},
});

// Two names may share one object: "radians" and "degrees" are aliases of the longer names.
const auto kFunctions = std::to_array<FunctionEntry>({
    {"abs", &kAbs},
    {"ceil", &kCeil},
    {"floor", &kFloor},
    {"round", &kRound},
    {"sin", &kSin},
    {"cos", &kCos},
    {"tan", &kTan},
    {"asin", &kAsin},
    {"acos", &kAcos},
    {"atan", &kAtan},
    {"atan2", &kAtan2},
    {"sinh", &kSinh},
    {"cosh", &kCosh},
    {"tanh", &kTanh},
    {"asinh", &kAsinh},
    {"acosh", &kAcosh},
    {"atanh", &kAtanh},
    {"degrees_to_radians", &kDegreesToRadians},
    {"radians", &kDegreesToRadians},
    {"radians_to_degrees", &kRadiansToDegrees},
    {"degrees", &kRadiansToDegrees},
});

}  // namespace zelto::zql_shared::functions::math

namespace zelto::zql_shared::functions::families {

// The span refers to the static table and copies nothing, so it stays valid after the call.
std::span<const FunctionEntry> math() { return functions::math::kFunctions; }

std::span<const FunctionEntry> math_operators() { return functions::math::kOperators; }

}  // namespace zelto::zql_shared::functions::families
