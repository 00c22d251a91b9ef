// Document-id lists: the ids a collection's filter restricts it to, so that the planner reads
// exactly those documents with an id scan (and applies the whole filter to what it returns);
// and the free names that ORDER BY terms read.
//
// Both are pure analyses of compiled expressions: they read no documents, call no store and
// report no errors. Plan-time evaluation has no document and runs deterministic functions only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::planner {

// Expressions the id scan evaluates: literals known at planning time, or expressions that read
// only collections already bound by the outer side of a join.
using IdList = std::vector<zql_shared::ScalarExpr>;

// The ids to which `filter` restricts the collection `alias`, with `bound_aliases` naming the
// FROM terms planned before it. Nothing: the filter defeats an id restriction; an empty list:
// it gives none. Callers read both as "no id scan"; a non-empty list holds every id that can
// pass the filter.
std::optional<IdList> get_id_list_from_expr(const zql_shared::ScalarExpr& filter, std::string_view alias,
                                            std::span<const std::string> bound_aliases);

namespace id_list {

// The names a path expression reads, outermost first: a collection's id is {alias, "_id"}, a
// field {collection, names...}; a path with an array position gives nothing, and any other
// expression the single name "_id" (never an id path).
std::optional<std::vector<std::string>> process(const zql_shared::ScalarExpr& expr);

}  // namespace id_list

// Collects the free top-level names that expressions read; names bound by an enclosing array
// search or transform are not free. Lives for one use; names accumulate over calls.
class BindingsExtractor {
 public:
  BindingsExtractor() = default;

  void extract(const zql_shared::ScalarExpr& expr);

  const std::unordered_set<std::string>& names() const noexcept { return names_; }

 private:
  bool in_scope(std::string_view name) const;
  void add_unless_in_scope(const std::string& name);
  void add_field(const zql_shared::ScalarExpr::MaterializeCrdt& m);
  void value_path(const zql_shared::ScalarExpr::ValuePath& p);

  std::vector<std::string> scope_;
  std::unordered_set<std::string> names_;
};

}  // namespace zelto::zql::planner
