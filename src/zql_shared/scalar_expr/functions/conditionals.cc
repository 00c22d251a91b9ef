/*
 * Contributes no conditional functions: the family is an empty span.
 */
#include "zql_shared/scalar_expr/functions/families.h"

namespace zelto::zql_shared::functions::families {

std::span<const FunctionEntry> conditionals() { return {}; }

}  // namespace zelto::zql_shared::functions::families
