// The document paths of one collection that expressions read, for deciding whether index keys
// alone can answer a statement.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "zql/expression/binding_context.h"
#include "zql_shared/index_path.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::planner::rule_based {
// Collects the document paths of one collection that expressions read.
struct IndexPathExtractor {
  // Variables bound inside the expression being walked (array searches and transforms).
  expression::BindingContext bindings;
  // The collection whose paths are collected.
  std::string alias;
  // Relative to the collection (without the alias).
  std::set<zql_shared::IndexPath> paths;
  // A path begins with a name the planner generated ("$$(..."): no index key holds it.
  bool has_generated_paths = false;

  explicit IndexPathExtractor(std::string alias) : alias(std::move(alias)) {}

  // Adds the paths `expr` reads. True on failure: it reads something no index key can supply
  // (the whole document, or a value that is not a plain path).
  bool extract(const zql_shared::ScalarExpr& expr);
};

}  // namespace zelto::zql::planner::rule_based
