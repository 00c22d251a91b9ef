/*
 * Renders predicates and ORDER BY terms with their parsed and compiled forms side by side, so a
 * difference between the two shows in one text.
 */
#include "zql/resolver/records/predicate.h"

#include "zql/resolver/records/debug_text.h"

namespace zelto::zql::resolver {

std::string RawAndCompiledPredicate::debug() const {
  using debug_text::of;
  return debug_text::StructWriter("RawAndCompiledPredicate")
      .field("raw", raw.debug())
      .field("compiled", of(compiled))
      .finish();
}

std::string RawAndCompiledOrderBy::debug() const {
  using debug_text::of;
  return debug_text::StructWriter("RawAndCompiledOrderBy")
      .field("raw_expr_ast", of(raw_expr_ast))
      .field("compiled_expr", of(compiled_expr))
      .field("direction", of(direction))
      .finish();
}

}  // namespace zelto::zql::resolver
