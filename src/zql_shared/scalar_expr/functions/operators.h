// The logical, comparison and membership operators of ZQL predicates, in the logic of four
// outcomes: TRUE, FALSE, NULL and MISSING (the value of an absent path).
//
// The evaluator calls And, Or, Not, In and InExpr directly for the nodes of those names, with
// the operand values it evaluated (a short-circuited AND or OR passes only those, an IN whose
// tested value is MISSING or NULL passes it alone). The comparisons and BETWEEN are registered
// operator functions reached through eval_function.
#pragma once

#include <cstdint>

#include "types/value/value_ord.h"
#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions {

// Operands are examined from the last to the first: FALSE decides at once, MISSING wins over
// NULL, NULL over TRUE; no operands give TRUE. A non-boolean operand fails unless a FALSE
// after it decided first.
class And final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

// Last to first: TRUE decides at once, NULL wins over MISSING; no operands give FALSE.
class Or final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

class Not final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

// Two operands under one relation: MISSING when either is MISSING or when the kinds cannot be
// compared (numbers are one kind); NULL when a NULL decides; else a Bool. Never fails.
class ComparisonFunction : public ScalarFunction {
 public:
  explicit constexpr ComparisonFunction(types::ComparisonOp op) : op_(op) {}
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
  EvalResult eval_pair(EvalValue a, EvalValue b, const EvalContext* ctx) const override;

 private:
  types::ComparisonOp op_;
};
class Equals final : public ComparisonFunction {
 public:
  constexpr Equals() : ComparisonFunction(types::ComparisonOp::Eq) {}
};
class NotEquals final : public ComparisonFunction {
 public:
  constexpr NotEquals() : ComparisonFunction(types::ComparisonOp::Ne) {}
};
class LessThan final : public ComparisonFunction {
 public:
  constexpr LessThan() : ComparisonFunction(types::ComparisonOp::Lt) {}
};
class LessThanEqual final : public ComparisonFunction {
 public:
  constexpr LessThanEqual() : ComparisonFunction(types::ComparisonOp::Le) {}
};
class GreaterThan final : public ComparisonFunction {
 public:
  constexpr GreaterThan() : ComparisonFunction(types::ComparisonOp::Gt) {}
};
class GreaterThanEqual final : public ComparisonFunction {
 public:
  constexpr GreaterThanEqual() : ComparisonFunction(types::ComparisonOp::Ge) {}
};

// value, low, high: value >= low first; its answer decides unless TRUE, then value <= high.
// Never fails.
class Between final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

// needle, then the written list. Every element is compared (no early exit), so an element that
// cannot be compared with the needle fails the whole IN even after a match.
class In final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

// needle, array value. With a context, a non-zero list key and at least 6 elements the array is
// kept as a set in the context for the rest of the request and membership is a set probe (TRUE
// or FALSE only); otherwise the elements are compared as by In. The key must be 0 for arrays
// that may differ between rows (ScalarExpr::InExpr gives such arrays no key).
class InExpr final : public ScalarFunction {
 public:
  explicit InExpr(std::uint64_t list_key) : list_key_(list_key) {}
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;

  static constexpr std::size_t kMinCachedElements = 6;

 private:
  std::uint64_t list_key_;
};

}  // namespace zelto::zql_shared::functions
