// A query filter hands over expressions of two languages: of the older query language (a
// node of that language's expression tree) or of ZQL. QueryExpr holds either, shared and
// immutable, and says which; QueryExprPair is the (optional condition, main expression) pair
// that stored-document evaluation receives.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "types/value/value.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::ql {
struct Ast;
}

namespace zelto::zql_shared {

class QueryExpr {
 public:
  // Both payloads are required (non-null).
  static QueryExpr old_builder_query(std::shared_ptr<const ql::Ast> node);
  static QueryExpr zql(std::shared_ptr<const ScalarExpr> expr);
  static QueryExpr zql(ScalarExpr expr) { return zql(std::make_shared<const ScalarExpr>(std::move(expr))); }

  // The language whose rules apply: OldBuilderQuery or Zql.
  types::QlKind language() const noexcept { return zql_ ? types::QlKind::Zql : types::QlKind::OldBuilderQuery; }
  bool is_zql() const noexcept { return zql_ != nullptr; }
  // The payload of the expression's own language; null for the other one.
  const ql::Ast* old_builder_query_node() const noexcept { return old_.get(); }
  const ScalarExpr* zql_expr() const noexcept { return zql_.get(); }

 private:
  QueryExpr() = default;
  std::shared_ptr<const ql::Ast> old_;
  std::shared_ptr<const ScalarExpr> zql_;
};

struct QueryExprPair {
  std::optional<QueryExpr> condition;
  QueryExpr main;
};

}  // namespace zelto::zql_shared
