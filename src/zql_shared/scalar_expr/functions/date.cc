/*
 * Contributes no date functions: the span returned is empty.
 */
#include "zql_shared/scalar_expr/functions/families.h"

namespace zelto::zql_shared::functions::families {

std::span<const FunctionEntry> date() { return {}; }

}  // namespace zelto::zql_shared::functions::families
