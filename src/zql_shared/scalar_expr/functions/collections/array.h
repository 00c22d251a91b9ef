// The ZQL functions over arrays. Elements are compared under the query collation, so numbers of
// different kinds compare by value (1 equals 1.0) and NULL equals NULL; the set-like functions
// keep the order of first appearance. Results are new arrays: the operands are never changed.
#pragma once

#include <cstdint>

#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions::array {

// The largest array that a function combining several operands builds (array_append,
// array_concat, array_insert, array_zip): one array can be passed many times over, and the
// result must fail instead of growing without bound.
inline constexpr std::size_t kMaxResultElements = 1'000'000;

// `elements` with every nested array spliced in place, down to `depth` levels (0: unchanged).
types::Value::Array flatten(types::Value::Array elements, std::uint64_t depth);

#define ZELTO_ARRAY_FUNCTION(Type, min, max)                                                   \
  class Type final : public ScalarFunction {                                                   \
   public:                                                                                     \
    EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;      \
    std::int32_t min_args() const override { return min; }                                     \
    std::int32_t max_args() const override { return max; }                                     \
  };
ZELTO_ARRAY_FUNCTION(ArrayContains, 2, 2)
ZELTO_ARRAY_FUNCTION(ArrayContainsNull, 1, 1)
ZELTO_ARRAY_FUNCTION(ArrayLength, 1, 1)
ZELTO_ARRAY_FUNCTION(ArrayAppend, 2, INT32_MAX)
ZELTO_ARRAY_FUNCTION(ArrayConcat, 2, INT32_MAX)
ZELTO_ARRAY_FUNCTION(ArrayFlatten, 2, 2)
ZELTO_ARRAY_FUNCTION(ArrayExcept, 2, 2)
ZELTO_ARRAY_FUNCTION(ArrayIntersect, 2, INT32_MAX)
ZELTO_ARRAY_FUNCTION(ArrayInsert, 3, INT32_MAX)
ZELTO_ARRAY_FUNCTION(ArrayPosition, 2, 2)
ZELTO_ARRAY_FUNCTION(ArrayRemove, 2, INT32_MAX)
ZELTO_ARRAY_FUNCTION(ArrayReplace, 3, 4)
ZELTO_ARRAY_FUNCTION(ArrayReverse, 1, 1)
ZELTO_ARRAY_FUNCTION(ArraySort, 1, 1)
ZELTO_ARRAY_FUNCTION(ArrayUnion, 2, INT32_MAX)
ZELTO_ARRAY_FUNCTION(ArrayZip, 2, 2)
#undef ZELTO_ARRAY_FUNCTION

}  // namespace zelto::zql_shared::functions::array
