#include "zql_shared/scalar_expr.h"

#include <cstdio>
#include <cstdlib>

namespace zelto::zql_shared {

namespace {
[[noreturn]] void null_payload() {
  std::fputs("QueryExpr: an expression needs a payload\n", stderr);
  std::abort();
}
}  // namespace

QueryExpr QueryExpr::old_builder_query(std::shared_ptr<const ql::Ast> node) {
  if (!node) null_payload();
  QueryExpr e;
  e.old_ = std::move(node);
  return e;
}

QueryExpr QueryExpr::zql(std::shared_ptr<const ScalarExpr> expr) {
  if (!expr) null_payload();
  QueryExpr e;
  e.zql_ = std::move(expr);
  return e;
}

}  // namespace zelto::zql_shared
