// A resolved SELECT: its projection, sources, predicate and clauses, compiled, together with the
// text and arguments it was resolved from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "types/ids/sort_direction.h"
#include "types/value/value.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/parsed.h"
#include "zql_shared/scalar_expr/aggregate.h"
#include "zql_shared/scalar_expr/box.h"
#include "zql_shared/scalar_expr/compiled_expr.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::resolver::select {

using OrderDirection = types::QuerySortDirection;

// A named term of a projection, GROUP BY or RETURNING list.
struct Binding {
  zql_shared::ScalarExpr expr;
  std::string alias;
  std::optional<std::string> qualification;

  std::string debug() const;
  friend bool operator==(const Binding&, const Binding&) = default;
};

// Where the rows of one FROM term come from.
struct Source {
  // Rows computed from an expression, named by the alias.
  struct Expr {
    zql_shared::ScalarExpr expression;
    std::string alias;
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  using Node = std::variant<Expr, collection::Collection>;
  Node node;

  const collection::Collection* collection() const noexcept { return std::get_if<collection::Collection>(&node); }

  std::string debug() const;
  friend bool operator==(const Source&, const Source&) = default;
};

struct FromTerm {
  Source from;
  std::optional<zql_shared::ScalarExpr> on;  // the join condition
  bool outer = false;

  std::string debug() const;
  friend bool operator==(const FromTerm&, const FromTerm&) = default;
};

struct Select {
  std::vector<Binding> projection;
  std::optional<zql_shared::Box<zql_shared::ScalarExpr>> raw_projection;
  std::vector<FromTerm> from;
  zql_shared::ScalarExpr pred;
  std::vector<std::pair<zql_shared::CompiledExpr, OrderDirection>> order_by;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::pair<std::vector<Binding>, zql_shared::AggregateSet> group_by;
  std::optional<zql_shared::Box<zql_shared::ScalarExpr>> having;
  ZqlStmt raw;
  bool distinct = false;
  std::optional<types::Value> directives;

  std::string debug() const;
};

}  // namespace zelto::zql::resolver::select
