/*
 * Keeps the state that the planning steps share and offers the small operations on it: clearing
 * it, fetching descriptors, asking for scan paths and closing off the pending predicate. The
 * predicate starts as TRUE, is held while a collection is planned, and is consumed by
 * maybe_add_filter(), after which pending_predicate() answers TRUE again.
 */
#include "zql/planner/planner.h"

#include "zql/access/collection_access.h"
#include "zql/access/collection_descriptor.h"
#include "zql/access/store_access.h"
#include "zql/expression/analysis.h"
#include "zql/access/scan_descriptor.h"

namespace zelto::zql::planner {

using zql_shared::EvalError;
using zql_shared::ScalarExpr;

namespace {

// One static object, so pending_predicate() can return a reference that stays valid after the
// call.
const ScalarExpr& true_literal() {
  static const ScalarExpr t = ScalarExpr::literal(types::Value(true));
  return t;
}

}  // namespace

// Unknown must stay apart from NotTrue: only a predicate known not to hold may discard a plan.
Fold fold(const ScalarExpr& expr) {
  const std::optional<bool> r = expression::is_expr_true_or_false(expr, nullptr);
  if (!r) return Fold::Unknown;
  return *r ? Fold::True : Fold::NotTrue;
}

Planner::Planner(const resolver::Statement& statement, const access::StoreAccess& store_access,
                 std::shared_ptr<const zql_shared::EvalContext> context, bool explain_flag, std::string auth_text,
                 directives::Directives directive_map)
    : directives(std::move(directive_map)),
      predicate(true_literal()),
      auth(std::move(auth_text)),
      feature_flags(store_access.feature_flags()),
      explain(explain_flag),
      statement_(&statement),
      store_access_(&store_access),
      context_(std::move(context)) {}

// Clears just these members; the predicate, `order_by`, the pushed limit and offset and the flags
// keep their values.
void Planner::reset() {
  ops.clear();
  index_info = rule_based::IndexBuildInfo{};
  existing_indexes.clear();
  scanned_collections.clear();
}

const ScalarExpr& Planner::pending_predicate() const { return predicate ? *predicate : true_literal(); }

runtime::Task<std::expected<plan::DescriptorPtr, EvalError>> Planner::get_collection(
    const resolver::Collection& collection) {
  std::shared_ptr<const access::Datasource> source = store_access_->datasource(collection.datasource);
  if (!source) co_return std::unexpected(EvalError::missing_datasource(collection.datasource));
  auto descriptor = source->collection_descriptor(collection);
  if (!descriptor) co_return std::unexpected(std::move(descriptor.error()));
  co_return plan::DescriptorPtr(std::move(*descriptor));
}

runtime::Task<types::Value> Planner::scan_path(const resolver::Collection& collection,
                                               const plan::DescriptorPtr& descriptor,
                                               const access::ScanDescriptor& scan) {
  // Checked first, so ordinary planning does not ask the store for access here.
  if (!explain) co_return types::Value::null();
  auto access = access::to_collection_access(*store_access_, collection.datasource, descriptor);
  if (!access) co_return types::Value::null();
  co_return co_await (*access)->explain(scan);
}

void Planner::maybe_add_filter(std::string_view alias) {
  // `predicate_is_true` starts out true, so no node is added until a planning step clears it.
  if (predicate_is_true || !predicate) return;
  ScalarExpr taken = std::move(*predicate);
  // Moving out of the optional leaves it engaged, so without the reset pending_predicate() would
  // return a moved-from expression.
  predicate.reset();
  // A predicate of FALSE makes the earlier nodes pointless, and they give way to one scan without
  // rows. True and Unknown both go on to a filter node.
  if (fold(taken) == Fold::NotTrue) {
    ops.clear();
    add_op(plan::PlanOperator::new_value_scan(next_id(), std::string(alias), {}, false));
    return;
  }
  add_op(plan::PlanOperator::new_filter(next_id(), std::move(taken)));
}

}  // namespace zelto::zql::planner
