// Arithmetic and math functions of ZQL: the operators + - * / % and unary minus, abs, ceil,
// floor, round, the trigonometric and hyperbolic functions and the degree/radian conversions.
//
// Numbers come in three kinds: U64, I64 and F64. Integer arithmetic is exact: an integer result
// moves between U64 and I64 as its sign asks (each operation fixes the kind it gives) and fails
// with Overflow when it fits neither; it never falls back to a float. A float operand makes the
// whole operation a float operation; float results (NaN and infinities included) are passed on,
// and only division and remainder by zero fail. Nothing that is not a number is converted.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions::math {

// Overflow for the operation `op`, naming the whole argument list.
EvalError overflow(std::string_view op, const std::vector<EvalValue>& args);
// The exact sum of a signed and an unsigned integer: I64 when negative, else U64; Overflow ("+")
// past 2^64 - 1.
EvalResult u_plus_i(std::int64_t s, std::uint64_t u, const std::vector<EvalValue>& args);
// The exact product of a signed and an unsigned integer: U64 for s >= 0 (Overflow past 2^64 - 1);
// for s < 0 an I64, Overflow ("*") when u exceeds the signed range or the product falls below it.
EvalResult u_mult_i(std::int64_t s, std::uint64_t u, const std::vector<EvalValue>& args);

// The binary operators read their first two operands: MISSING before NULL, and NULL in either
// place before any kind test; / and % then refuse a zero divisor (integer 0 or float +-0.0)
// whatever the dividend is.
class Plus final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
class Minus final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
class Multiply final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// Integer division truncates toward zero.
class Divide final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
// The remainder takes the sign of the dividend (fmod for floats).
class Modulo final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};
class Neg final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

// round(x [, d]): d (read first) decimal places, halves away from zero; exact on integers.
class Round final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 2; }
};

class Atan2 final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
  std::int32_t min_args() const override { return 2; }
  std::int32_t max_args() const override { return 2; }
};

// The one-argument functions: MISSING and NULL pass through, any other non-number fails naming
// the function; the trigonometric family always gives an F64.
enum class UnaryOp : std::uint8_t {
  Abs,
  Ceil,
  Floor,
  Sin,
  Cos,
  Tan,
  Asin,
  Acos,
  Atan,
  Sinh,
  Cosh,
  Tanh,
  Asinh,
  Acosh,
  Atanh,
  DegreesToRadians,
  RadiansToDegrees,
};

class UnaryMath final : public ScalarFunction {
 public:
  explicit constexpr UnaryMath(UnaryOp op) : op_(op) {}
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 1; }
  // The name errors give.
  std::string_view name() const;

 private:
  UnaryOp op_;
};

}  // namespace zelto::zql_shared::functions::math
