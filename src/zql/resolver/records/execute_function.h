// A resolved EXECUTE FUNCTION.
#pragma once

#include <string>
#include <vector>

#include "zql_shared/ast/ident.h"
#include "zql_shared/scalar_expr/compiled_expr.h"

namespace zelto::zql::resolver {

struct ExecuteFunction {
  zql_shared::ast::Ident name;
  // Equality compares these position by position, so the same arguments in another order make a
  // different call.
  std::vector<zql_shared::CompiledExpr> args;

  std::string debug() const;
  friend bool operator==(const ExecuteFunction&, const ExecuteFunction&) = default;
};

}  // namespace zelto::zql::resolver
