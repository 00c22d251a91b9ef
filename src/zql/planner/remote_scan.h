// Remote scans: a collection whose results are gathered from other nodes is not scanned here;
// the part of the statement that concerns it is rebuilt as ZQL text and sent to every node.
//
// This file holds the text side: which columns an expression reads, the part of the predicate
// that selects nodes through the pseudo-field `_node`, and the rebuilt statement. Every name in
// the text is written as an identifier that reads back as the same name, whatever it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::planner {

// The columns an expression reads of the scanned collection.
struct SimpleRef {
  enum class Kind { NoColumn, AllColumns, Columns };
  Kind kind = Kind::NoColumn;
  // Top-level field names as identifiers ("`_id`"), duplicates allowed; only for Columns.
  std::vector<std::string> columns;

  static SimpleRef none() { return {}; }
  static SimpleRef all() { return {Kind::AllColumns, {}}; }
  static SimpleRef of(std::vector<std::string> columns) { return {Kind::Columns, std::move(columns)}; }
  friend bool operator==(const SimpleRef&, const SimpleRef&) = default;
};

SimpleRef get_simple_ref(std::string_view alias, const zql_shared::ScalarExpr& expr);

// The part of `predicate` that selects nodes through `_node`; nothing when it has none.
std::optional<zql_shared::ScalarExpr> extract_node_filter(std::string_view alias,
                                                          const zql_shared::ScalarExpr& predicate);

// What the rebuilt statement is made of. `projection` is used when there are neither GROUP BY
// bindings nor aggregates; `where` is the part of the predicate that concerns the collection
// alone (nothing, or a predicate that reads nothing of the collection, sends no WHERE).
struct RemoteStatementParts {
  std::string_view datasource;
  std::string_view name;
  std::string_view alias;
  const std::vector<zql_shared::ScalarExpr>* ids = nullptr;  // USE IDS
  std::vector<const zql_shared::ScalarExpr*> projection;
  std::vector<const zql_shared::ScalarExpr*> group_by;  // GROUP BY bindings, then aggregate arguments
  const zql_shared::ScalarExpr* predicate = nullptr;
  std::optional<std::pair<zql_shared::ScalarExpr, bool>> where;  // the extracted part, refers to the collection
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  bool distinct = false;
  bool has_order_by = false;
  bool grouping = false;
};

struct RemoteStatement {
  std::string text;
  bool has_where = false;
  std::optional<zql_shared::ScalarExpr> node_filter;
};

// The column list between "SELECT " and " FROM ": "*", "1" or identifiers joined by ",".
std::string remote_columns(std::string_view alias, std::span<const zql_shared::ScalarExpr* const> projection,
                           std::span<const zql_shared::ScalarExpr* const> group_by);

RemoteStatement build_remote_statement(const RemoteStatementParts& parts);

}  // namespace zelto::zql::planner
