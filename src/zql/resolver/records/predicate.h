// Predicates and ORDER BY terms kept in both forms: as parsed (to print or resolve again) and
// compiled (to evaluate).
#pragma once

#include <string>

#include "types/ids/sort_direction.h"
#include "zql/resolver/records/parsed.h"
#include "zql_shared/ast/expr.h"
#include "zql_shared/scalar_expr/compiled_expr.h"

namespace zelto::zql::resolver {

struct RawAndCompiledPredicate {
  ParsedPred raw;
  zql_shared::CompiledExpr compiled;

  std::string debug() const;
  friend bool operator==(const RawAndCompiledPredicate&, const RawAndCompiledPredicate&) = default;
};

struct RawAndCompiledOrderBy {
  zql_shared::ast::Expr raw_expr_ast;
  zql_shared::CompiledExpr compiled_expr;
  types::QuerySortDirection direction = types::QuerySortDirection::Ascending;

  std::string debug() const;
  friend bool operator==(const RawAndCompiledOrderBy&, const RawAndCompiledOrderBy&) = default;
};

}  // namespace zelto::zql::resolver
