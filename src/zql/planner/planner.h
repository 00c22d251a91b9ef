// The planner: turns one resolved statement into a plan tree. The engine makes one planner per
// evaluation that has no cached plan; the statement-kind steps (SELECT planning, collection
// access, index choice) append plan nodes to its operator list and the last step wraps the list
// into one node.
//
// The planner is owned by the one task that evaluates the statement and takes no lock. Only the
// operator-id counter is atomic, because plan nodes, keyed by their ids, outlive the planner and
// are shared with cached statements and running operators.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "types/ids/sort_direction.h"
#include "types/value/value.h"
#include "zql/flags/feature_flags.h"
#include "zql/errors.h"
#include "zql/plan/plan_operator.h"
#include "zql/planner/directives.h"
#include "zql/planner/index/build_info.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/select.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/eval_context.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/index.h"
#include "zql_shared/scalar_expr/compiled_expr.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::access {
class StoreAccess;
struct ScanDescriptor;
}

namespace zelto::zql::planner {

using OrderByTerm = std::pair<zql_shared::CompiledExpr, types::QuerySortDirection>;

class Planner {
 public:
  // `statement` and `store_access` are borrowed for the planner's whole life. `context` is kept
  // for the engine; no planning step reads it.
  Planner(const resolver::Statement& statement, const access::StoreAccess& store_access,
          std::shared_ptr<const zql_shared::EvalContext> context, bool explain, std::string auth,
          directives::Directives directives);

  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;

  // Drops the operator list and the index-choice state of the last collection planned, so that
  // the statement can be planned again (ADVISE). Operator ids keep counting up.
  void reset();

  void add_op(plan::PlanOperator op) { ops.push_back(std::move(op)); }

  // The next operator id.
  std::uint64_t next_id() noexcept { return next_op_id_.fetch_add(1, std::memory_order_relaxed); }
  // The counter itself, for steps that take ids on their own.
  std::atomic<std::uint64_t>& op_id_counter() noexcept { return next_op_id_; }
  // The id the next node will get, without taking it.
  std::uint64_t peek_next_id() const noexcept { return next_op_id_.load(std::memory_order_relaxed); }

  // The descriptor of a collection from its datasource: the missing-datasource error names the
  // datasource; the datasource's own error is passed on unchanged.
  runtime::Task<std::expected<plan::DescriptorPtr, zql_shared::EvalError>> get_collection(
      const resolver::Collection& collection);

  // How storage would read the collection for `scan`; null outside EXPLAIN and when the
  // collection cannot be accessed.
  runtime::Task<types::Value> scan_path(const resolver::Collection& collection, const plan::DescriptorPtr& descriptor,
                                        const access::ScanDescriptor& scan);

  // Turns the pending predicate into a filter node, or, when it is constantly not true, replaces
  // everything planned so far by an empty value scan named `alias`.
  void maybe_add_filter(std::string_view alias);

  // The plan of a SELECT: a sequence node, or one empty value scan when the WHERE (or HAVING of
  // an aggregating SELECT) is constantly not true.
  runtime::Task<std::expected<plan::PlanOperator, errors::Error>> plan_select(const resolver::select::Select& select);

  // Appends the access path of one FROM term with the nodes that belong right after it.
  // `filter` is the term's filter; `bound_aliases` the aliases of the terms planned so far, this
  // one's included.
  runtime::Task<std::expected<void, zql_shared::EvalError>> plan_collection_access(
      const resolver::select::Select& select, const resolver::Collection& collection, zql_shared::ScalarExpr filter,
      std::span<const std::string> bound_aliases);

  // The pending predicate, or TRUE when it was taken.
  const zql_shared::ScalarExpr& pending_predicate() const;

  const resolver::Statement& statement() const noexcept { return *statement_; }
  // ADVISE plans the statement it examines with the planner made for the ADVISE itself.
  void set_statement(const resolver::Statement& statement) noexcept { statement_ = &statement; }
  const access::StoreAccess& store_access() const noexcept { return *store_access_; }
  // Who owns the statement, when it is shared: a plan may then read the statement's values in
  // place, keeping the owner alive, instead of copying them.
  void set_statement_owner(std::shared_ptr<const void> owner) noexcept { statement_owner_ = std::move(owner); }
  const std::shared_ptr<const void>& statement_owner() const noexcept { return statement_owner_; }
  // The owned statement runs this once and nothing reads it after (see ParameterUse::sole_run):
  // its documents may be taken over by the run.
  void set_statement_given_up(bool given_up) noexcept { statement_given_up_ = given_up; }
  bool statement_given_up() const noexcept { return statement_given_up_ && statement_owner_ != nullptr; }
  const std::shared_ptr<const zql_shared::EvalContext>& context() const noexcept { return context_; }

  // ---- State shared by the planning steps ----
  directives::Directives directives;
  std::optional<std::uint64_t> pushed_offset;
  std::optional<std::uint64_t> pushed_limit;
  std::vector<std::string> remote_nodes;
  std::vector<plan::PlanOperator> ops;
  // ORDER BY terms still to be applied.
  std::vector<OrderByTerm> order_by;
  rule_based::IndexBuildInfo index_info;
  // Indexes ADVISE supposes to exist.
  std::vector<zql_shared::IndexDescriptor> advised_indexes;
  // The indexes index choice met, one per name.
  std::vector<zql_shared::IndexDescriptor> existing_indexes;
  std::vector<std::pair<resolver::Collection, zql_shared::ScalarExpr>> scanned_collections;
  // The filter still to be applied above the access path of the collection being planned;
  // nothing once a filter node took it.
  std::optional<zql_shared::ScalarExpr> predicate;
  // The part of a WHERE that refers to no collection.
  std::optional<zql_shared::ScalarExpr> independent_predicate;
  std::string auth;
  flags::FeatureFlags feature_flags;
  bool explain = false;
  bool predicate_is_true = true;
  bool grouping = false;
  // Object and array literals may bound key spans.
  bool complex_bounds = true;
  // SELECT planning: a sort node is still needed for `order_by`.
  bool order_pending = false;
  // Sorting, OFFSET and LIMIT were placed right after an index scan, before the fetch.
  bool sort_before_fetch = false;
  // OFFSET and LIMIT have been applied by a node already.
  bool limit_applied = false;
  // An ORDER BY on the document id was appended for a live-query observer.
  bool id_order_added = false;
  // The whole WHERE is filtered again after the access paths: LIMIT and OFFSET must wait for it.
  bool whole_where_after = false;
  // Some collection is read by a remote scan.
  bool remote_scan_planned = false;

 private:
  const resolver::Statement* statement_;
  const access::StoreAccess* store_access_;
  std::shared_ptr<const zql_shared::EvalContext> context_;
  std::shared_ptr<const void> statement_owner_;
  bool statement_given_up_ = false;
  std::atomic<std::uint64_t> next_op_id_{0};
};

// How an expression folds without a document.
enum class Fold { True, NotTrue, Unknown };
Fold fold(const zql_shared::ScalarExpr& expr);

}  // namespace zelto::zql::planner
