/*
 * Supplies an empty span, so the duration family adds no registry keys.
 */
#include "zql_shared/scalar_expr/functions/families.h"

namespace zelto::zql_shared::functions::families {

std::span<const FunctionEntry> duration() { return {}; }

}  // namespace zelto::zql_shared::functions::families
