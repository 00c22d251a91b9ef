// The ZQL functions that read, build and take apart objects. Objects keep their members in
// ascending byte order of the keys, so every listing here (keys, values, content) is in that
// order. Functions that change an object change a copy.
#pragma once

#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions::object {

#define ZELTO_OBJECT_FUNCTION(Type, min, max, is_deterministic)                                \
  class Type final : public ScalarFunction {                                                   \
   public:                                                                                     \
    EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;      \
    std::int32_t min_args() const override { return min; }                                     \
    std::int32_t max_args() const override { return max; }                                     \
    bool deterministic() const override { return is_deterministic; }                          \
  };
ZELTO_OBJECT_FUNCTION(ObjectField, 2, 2, false)
ZELTO_OBJECT_FUNCTION(ObjectLength, 1, 1, true)
ZELTO_OBJECT_FUNCTION(ObjectKeys, 1, 1, true)
ZELTO_OBJECT_FUNCTION(ObjectValues, 1, 1, true)
ZELTO_OBJECT_FUNCTION(ObjectSet, 3, 4, true)
ZELTO_OBJECT_FUNCTION(ObjectUnset, 2, 3, true)
ZELTO_OBJECT_FUNCTION(ObjectConcat, 2, INT32_MAX, true)
ZELTO_OBJECT_FUNCTION(ObjectRename, 3, 3, true)
// object, then options (strings or option objects) choosing the output kind (fields, keys or
// values), whether nested members are listed (no, yes, only) and whether array elements are
// listed one by one (subscripts) or merged under "[*]".
ZELTO_OBJECT_FUNCTION(ObjectContent, 1, INT32_MAX, true)
// The byte size of the content: key and text lengths, 8 per number, 1 per boolean or NULL.
ZELTO_OBJECT_FUNCTION(ObjectSize, 1, 1, true)
#undef ZELTO_OBJECT_FUNCTION

}  // namespace zelto::zql_shared::functions::object
