// Remote scans: a collection whose results are gathered from other nodes is not scanned here;
// the part of the statement that concerns it is rebuilt as ZQL text and sent to every node.
//
// The step asks the store access for the nodes, rebuilds the text (the columns an expression
// reads, the part of the predicate that selects nodes through the pseudo-field `_node`, the WHERE
// part, LIMIT) and plans one remote-query scan per node. Every name in the text is written as an
// identifier that reads back as the same name, whatever it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "zql/plan/plan_operator.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/select.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::access {
class CollectionDescriptor;
class StoreAccess;
}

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

// What the rebuilt statement takes of a SELECT (or of what statement planning makes for a
// remove statement).
struct RemoteSelectParts {
  std::span<const resolver::select::Binding> projection;
  std::span<const resolver::select::Binding> group_by;
  const zql_shared::AggregateSet* aggregates = nullptr;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  bool distinct = false;
};

// What the planner contributes: its pending predicate for the collection, and whether ORDER BY
// or grouping runs above the scan (either keeps LIMIT local).
struct RemotePlannerParts {
  const zql_shared::ScalarExpr* predicate = nullptr;
  bool has_order_by = false;
  bool grouping = false;
};

struct RemoteStatement {
  std::string text;
  bool has_where = false;
  std::optional<zql_shared::ScalarExpr> node_filter;
};

// The column list between "SELECT " and " FROM ": "*", "1" or identifiers joined by ",". GROUP BY
// bindings and aggregate arguments decide when there are any, else the projection.
std::string remote_columns(std::string_view alias, const RemoteSelectParts& select);

// The statement sent to every node for `collection`: its columns, the collection, USE IDS, the
// WHERE part that concerns the collection alone (unless the predicate selects nodes) and LIMIT.
RemoteStatement build_remote_statement(const resolver::Collection& collection, const RemoteSelectParts& select,
                                       const RemotePlannerParts& planner);

// The planner state the step reads and changes: the planner hands in its own fields.
struct RemoteScanState {
  const access::StoreAccess& store_access;
  // The request's auth text; none means the scan is never remote.
  std::string_view auth;
  RemotePlannerParts planner;
  // Replaced by the nodes the store access reports, whenever it is asked.
  std::vector<std::string>& remote_nodes;
  // The scans are appended here, with ids taken from the counter.
  std::vector<plan::PlanOperator>& ops;
  std::atomic<std::uint64_t>& next_op_id;
};

// The scan is remote: its plan nodes were appended.
struct RemoteScanOutcome {
  // Whether a WHERE clause went into the text; without one the caller filters locally.
  bool has_where = false;
  std::optional<zql_shared::ScalarExpr> node_filter;
};

// Plans the remote scans of `collection` when its descriptor gathers remote results, there is
// an auth text and the store access reports nodes: one remote-query scan per node, under a union
// scan that keeps every row when there are several. Nothing when the scan is not remote (no node
// added). Everything borrowed must outlive the task, which the planner awaits at once.
runtime::Task<std::optional<RemoteScanOutcome>> build_remote_scan(RemoteScanState state,
                                                                  const access::CollectionDescriptor& descriptor,
                                                                  const resolver::Collection& collection,
                                                                  RemoteSelectParts select);

}  // namespace zelto::zql::planner
