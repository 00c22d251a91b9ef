/*
 * Builds immutable expression nodes behind shared pointers, so that a subtree can serve several
 * parents, and wraps a finished tree or an older-language node in a QueryExpr after a null check.
 */
#include "zql_shared/scalar_expr.h"

#include <cstdio>
#include <cstdlib>

#include "logging/panic.h"

namespace zelto::zql_shared {

namespace {
[[noreturn]] void null_payload() {
  zelto::panic("QueryExpr: an expression needs a payload");
}
}  // namespace

std::shared_ptr<const ScalarExpr> ScalarExpr::literal(types::Value v) {
  return std::make_shared<const ScalarExpr>(Node(Literal{std::move(v)}));
}

std::shared_ptr<const ScalarExpr> ScalarExpr::field(std::vector<std::string> names) {
  CrdtPath path;
  path.reserve(names.size());
  // Each name becomes a segment with no declared type, in the given order: "a", "b" addresses b
  // inside a. An empty list gives the empty path, which means the whole document.
  for (auto& n : names) path.push_back(CrdtPathSegment{std::move(n), std::nullopt});
  return field_path(std::move(path));
}

std::shared_ptr<const ScalarExpr> ScalarExpr::field_path(CrdtPath path) {
  return std::make_shared<const ScalarExpr>(Node(Field{std::move(path)}));
}

std::shared_ptr<const ScalarExpr> ScalarExpr::compare(types::ComparisonOp op, std::shared_ptr<const ScalarExpr> lhs,
                                                      std::shared_ptr<const ScalarExpr> rhs) {
  // Checked before either operand is moved, so a built comparison always has two children to
  // follow.
  if (!lhs || !rhs) null_payload();
  return std::make_shared<const ScalarExpr>(Node(Compare{op, std::move(lhs), std::move(rhs)}));
}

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
