/*
 * Each factory panics on a null pointer before filling its one payload member, so a returned
 * expression has exactly one set, and language() can decide by looking at zql_ alone.
 */
#include "zql_shared/query_expr.h"

#include <cstdio>
#include <cstdlib>

#include "logging/panic.h"

namespace zelto::zql_shared {

namespace {
[[noreturn]] void null_payload() {
  zelto::panic("QueryExpr: an expression needs a payload");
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
