// Rewriting compiled expressions in terms of named bindings (projection columns and GROUP BY
// keys). Once a query is grouped, projections, HAVING and ORDER BY no longer see documents but
// groups: every part of an expression that equals a binding's expression, or reads further into
// a binding's path, has to become a reference to that binding, and whatever still reads the
// document outside every binding makes the expression unusable there.
//
// A statement may hold as many bindings as terms, and every part of every term is looked up, so
// each scope keeps its bindings indexed (by the field names their paths begin with, and by the
// structural hash of the expressions without a path): a lookup costs about the size of the
// expression looked up, not the number of bindings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "zql/resolver/records/select.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::resolver::select {

// One step of the path by which an expression reaches into a document: a field name or an index
// expression. Both point into the expression the path was taken from.
using PathElem = std::variant<std::string_view, const zql_shared::ScalarExpr*>;
using ExprPath = std::vector<PathElem>;

class BindingsResolver {
 public:
  // `bindings` are borrowed and must outlive the resolver, unchanged while it is in use. A
  // lenient resolver leaves document reads that no binding covers in place; a strict one refuses
  // them.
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
  struct Scope {
    std::span<const Binding> bindings;
    // The path of each binding's expression, in binding order.
    std::vector<std::optional<ExprPath>> paths;
    // Bindings with a path, by the hash of the field names before its first index step; each list
    // in binding order.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_leading_names;
    // Named bindings without a path, by the structural hash of their expression; each list in
    // binding order.
    std::unordered_map<std::size_t, std::vector<std::size_t>> by_expression;
    // The node kinds (variant positions) of the expressions in `by_expression`, one bit each.
    std::uint64_t expression_kinds = 0;
  };

  static Scope index_scope(std::span<const Binding> bindings);
  // The first binding of the scope that covers the expression, or none; the first one equal to it
  // only in value goes to `equal_in_value_only`.
  std::optional<std::size_t> match_in_scope(const Scope& scope, const zql_shared::ScalarExpr& expression,
                                            const std::optional<ExprPath>& path,
                                            std::span<const std::uint64_t> leading_name_hashes,
                                            std::optional<std::size_t>& expression_hash,
                                            std::optional<std::size_t>& equal_in_value_only) const;
  // The reference to the first binding covering the expression; a binding equal to it only in
  // value goes to `equal_in_value_only` (the first one met) and the search goes on.
  std::optional<zql_shared::ScalarExpr> match_binding(const zql_shared::ScalarExpr& expression,
                                                      std::optional<zql_shared::ScalarExpr>& equal_in_value_only);
  // The expression taken apart by kind, when no binding covers it as a whole.
  std::optional<zql_shared::ScalarExpr> resolve_unmatched(const zql_shared::ScalarExpr& expression);
  std::optional<zql_shared::ScalarExpr> reference(const Binding& binding, const ExprPath& rest);
  std::optional<zql_shared::ScalarExpr> resolve_children(const zql_shared::ScalarExpr& expression);
  bool is_local(std::string_view name) const;

  std::vector<Scope> scopes_;  // innermost first
  std::unordered_set<std::string> local_names_;
  bool lenient_;
};

}  // namespace zelto::zql::resolver::select
