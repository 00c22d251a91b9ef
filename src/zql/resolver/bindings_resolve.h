// Rewriting compiled expressions in terms of named bindings (projection columns and GROUP BY
// keys). Once a query is grouped, projections, HAVING and ORDER BY no longer see documents but
// groups: every part of an expression that equals a binding's expression, or reads further into
// a binding's path, has to become a reference to that binding, and whatever still reads the
// document outside every binding makes the expression unusable there.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zql/resolver/select.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::resolver::select {

// One step of the path by which an expression reaches into a document: a field name or an index
// expression. Both point into the expression the path was taken from.
using PathElem = std::variant<std::string_view, const zql_shared::ScalarExpr*>;
using ExprPath = std::vector<PathElem>;

class BindingsResolver {
 public:
  // `bindings` are borrowed and must outlive the resolver. A lenient resolver leaves document
  // reads that no binding covers in place; a strict one refuses them.
  BindingsResolver(std::span<const Binding> bindings, bool lenient);

  // Adds a scope searched before the existing ones; borrowed like the first.
  void insert_bindings(std::span<const Binding> bindings);

  // The rewritten expression, or nothing when it reads the document where no binding covers it
  // (only when strict).
  std::optional<zql_shared::ScalarExpr> resolve_bindings(const zql_shared::ScalarExpr& expression);

  // The path of a field read (MaterializeCrdt, or a ValuePath over one): the collection alias
  // when it has one, then the field names and indexes. Nothing for any other expression.
  static std::optional<ExprPath> get_path(const zql_shared::ScalarExpr& expression);

  // When the path of `expression` starts with `prefix`, the steps after it (possibly none).
  static std::optional<ExprPath> depends(const zql_shared::ScalarExpr& expression, std::span<const PathElem> prefix);

 private:
  const std::optional<ExprPath>& binding_path(const Binding& binding);
  // The reference to the first binding covering the expression; a binding equal to it only in
  // value goes to `equal_in_value_only` (the first one met) and the search goes on.
  std::optional<zql_shared::ScalarExpr> match_binding(const zql_shared::ScalarExpr& expression,
                                                      std::optional<zql_shared::ScalarExpr>& equal_in_value_only);
  // The expression taken apart by kind, when no binding covers it as a whole.
  std::optional<zql_shared::ScalarExpr> resolve_unmatched(const zql_shared::ScalarExpr& expression);
  std::optional<zql_shared::ScalarExpr> reference(const Binding& binding, const ExprPath& rest);
  std::optional<zql_shared::ScalarExpr> resolve_children(const zql_shared::ScalarExpr& expression);
  bool is_local(std::string_view name) const;

  std::vector<std::span<const Binding>> scopes_;  // innermost first
  std::vector<std::string> local_names_;
  std::map<const Binding*, std::optional<ExprPath>> path_cache_;
  bool lenient_;
};

}  // namespace zelto::zql::resolver::select
