/*
 * Turns a resolved statement into plan operators by appending them to the planner's list in the
 * order rows flow: a row source, the WHERE filter, sort or limits, the modification itself, then
 * RETURNING. close_sequence wraps that list into one operator for INSERT, UPDATE and DELETE. The
 * steps share state on the planner (pending predicate, ORDER BY, operator list, id counter), so
 * the WHERE must be installed before an access path is chosen and turned into a filter only
 * afterwards. An empty optional as the result means there is no plan tree and the engine runs the
 * statement directly, while an error ends planning.
 */
#include "zql/planner/statement_plan.h"

#include <string>
#include <utility>
#include <vector>

#include "logging/panic.h"
#include "types/value/value_cbor.h"
#include "zql/access/collection_access.h"
#include "zql/access/collection_descriptor.h"
#include "zql/access/store_access.h"
#include "zql/expression/analysis.h"
#include "zql/access/scan_descriptor.h"
#include "zql/plan/modification/update.h"
#include "zql/planner/collection_access.h"
#include "zql/planner/directives.h"
#include "zql/planner/id_list.h"
#include "zql/planner/remote_scan.h"
#include "zql/resolver/records/select.h"

namespace zelto::zql::planner {

namespace {

using plan::PlanOperator;
using resolver::Collection;
using resolver::modification::Returning;
using zql_shared::EvalError;
using zql_shared::ScalarExpr;

using Result = StatementPlan;

EvalError internal(std::string message) { return EvalError::internal_execution_error(std::move(message)); }

// Legacy DML runs without a plan tree: the engine asks for it, or "#disable_dml" is true.
bool dml_disabled(const Planner& planner) {
  return directives::is_directive_on(planner.directives, "", "#disable_dml") || planner.feature_flags.legacy_dml();
}

// Tests for presence, not for content: a RETURNING with an empty projection list still counts, and
// the modification node is then told to return its rows.
bool has_returning(const Returning& returning) { return returning.first.has_value(); }

// Installs a statement's WHERE as the pending filter.
void install_predicate(Planner& planner, const zql_shared::CompiledExpr& predicate) {
  // The expression and the flag are set together because modification_ids and add_filter decide by
  // the flag alone. A stale flag could drop the WHERE or skip finding ids in it.
  planner.predicate = predicate.expr();
  planner.predicate_is_true = expression::is_expr_truthy(predicate.expr(), nullptr);
}

// The ids a modification reads by: its USE IDS, or the ids its WHERE restricts it to.
std::optional<IdList> modification_ids(const Planner& planner, const Collection& collection) {
  // An explicit USE IDS wins over anything found in the WHERE and is returned even when empty. The
  // WHERE is not lost, since the callers still put a filter above the id scan.
  if (collection.ids) return *collection.ids;
  if (planner.predicate_is_true || !directives::auto_use_ids(planner.directives, collection.alias)) {
    return std::nullopt;
  }
  const std::vector<std::string> no_bound;
  auto ids = get_id_list_from_expr(planner.pending_predicate(), collection.alias, no_bound);
  // An empty list taken from the WHERE counts as no list, so the caller falls back to an index or
  // collection scan with the filter above it.
  if (ids && !ids->empty()) return ids;
  return std::nullopt;
}

void add_id_scan(Planner& planner, const plan::DescriptorPtr& descriptor, const Collection& collection, IdList ids) {
  planner.add_op(PlanOperator::new_id_scan(planner.next_id(), descriptor, collection.datasource, collection.name,
                                           collection.alias, std::move(ids)));
}

// The whole collection, the WHERE being applied by the filter above the scan.
runtime::Task<void> add_collection_scan(Planner& planner, const plan::DescriptorPtr& descriptor,
                                        const Collection& collection) {
  // The limits stay unset because the filter runs above this scan. With LIMIT 1 and only the
  // second document matching, a limit here would stop at the first and the statement would change
  // nothing.
  access::ScanDescriptor scan{
      .limit = std::nullopt,
      .offset = std::nullopt,
      .operation = access::ScanOperation::collection(
          ScalarExpr::literal(types::Value(true)), planner.feature_flags.lenient_types()
                                                       ? zql_shared::OnUnknownType::LatestVariant
                                                       : zql_shared::OnUnknownType::Register),
      .diff_scan_condition = access::DiffScanCondition::Never,
  };
  // The path is worked out while the scan descriptor is still whole, as the next call moves both
  // into the operator.
  types::Value path = co_await planner.scan_path(collection, descriptor, scan);
  planner.add_op(PlanOperator::new_scan(planner.next_id(), descriptor, collection.datasource, collection.name,
                                        collection.alias, std::move(scan), std::move(path)));
}

// An index path whose documents are fetched whole (they are about to be changed), else a
// collection scan.
runtime::Task<void> add_index_or_collection_scan(Planner& planner, const plan::DescriptorPtr& descriptor,
                                                 const Collection& collection) {
  const std::vector<std::string> bound{collection.alias};
  if (co_await build_index_path(planner, collection, bound)) {
    planner.add_op(PlanOperator::new_fetch(planner.next_id(), descriptor, collection.datasource, collection.name,
                                           collection.alias));
  } else {
    co_await add_collection_scan(planner, descriptor, collection);
  }
}

// The WHERE as a filter node; the planner's pending filter is TRUE again afterwards.
void add_filter(Planner& planner) {
  if (planner.predicate_is_true) return;
  // Taken by value before the reset below, which drops the expression held by the planner.
  ScalarExpr taken = planner.pending_predicate();
  planner.predicate.reset();
  planner.add_op(PlanOperator::new_filter(planner.next_id(), std::move(taken)));
}

// A sort applies LIMIT and OFFSET itself; without one, OFFSET comes before LIMIT.
void add_order_and_limits(Planner& planner, std::vector<plan::SortTerm> sort, std::optional<std::uint64_t> limit,
                          std::optional<std::uint64_t> offset) {
  // With a sort, separate limit nodes must not be added as well, or the offset would be skipped
  // twice.
  if (!sort.empty()) {
    planner.add_op(PlanOperator::new_sort(planner.next_id(), std::move(sort), limit, offset));
    return;
  }
  // For OFFSET 3 LIMIT 2 over ten rows, three are skipped and rows four and five pass. In the
  // other order, two rows would pass the limit and the offset would then drop both.
  if (offset) planner.add_op(PlanOperator::new_offset(planner.next_id(), *offset));
  if (limit) planner.add_op(PlanOperator::new_limit(planner.next_id(), *limit));
}

std::vector<plan::SortTerm> sort_terms(const std::vector<resolver::RawAndCompiledOrderBy>& order_by) {
  std::vector<plan::SortTerm> out;
  out.reserve(order_by.size());
  for (const auto& term : order_by) out.emplace_back(term.compiled_expr.expr(), term.direction);
  return out;
}

void add_returning(Planner& planner, const Returning& returning, const Collection& collection) {
  if (!returning.first) return;
  // A filled list gets a projection. An empty list gets a final projection only under
  // legacy_projection; otherwise no node is added and the modification's rows pass on unchanged.
  if (!returning.first->empty()) {
    if (returning.second) {
      // No grouping keys, so all modified rows form one group. This node must come before the
      // projection, whose expressions may refer to the aggregates computed here.
      planner.add_op(PlanOperator::new_group_by(planner.next_id(), {}, *returning.second));
    }
    planner.add_op(PlanOperator::new_projection(planner.next_id(), *returning.first, false));
  } else if (planner.feature_flags.legacy_projection()) {
    planner.add_op(PlanOperator::new_final_projection(planner.next_id(), collection.alias));
  }
}

// Ends a statement's plan. The explicit clear leaves the planner's list known to be empty, as a
// moved-from vector has no specified content. The sequence draws its id after its children have
// theirs.
Result close_sequence(Planner& planner) {
  std::vector<PlanOperator> ops = std::move(planner.ops);
  planner.ops.clear();
  return PlanOperator::new_sequence(planner.next_id(), std::move(ops));
}

// Adds the source of new documents first, either a SELECT's plan or a scan over the literal
// documents, and then the insert node that consumes it.
runtime::Task<Result> plan_insert(Planner& planner, const resolver::modification::Insert& insert) {
  if (dml_disabled(planner)) co_return std::nullopt;
  if (insert.select) {
    // The SELECT's whole plan becomes a single source operator in this sequence, and its planning
    // error is passed on as the INSERT's own.
    auto source = co_await planner.plan_select(*insert.select);
    if (!source) co_return std::unexpected(std::move(source.error()));
    planner.add_op(std::move(*source));
  } else {
    // Read where the statement holds them when someone shares its ownership; copied otherwise.
    if (const auto& owner = planner.statement_owner()) {
      // These are plain pointers into the statement's documents, which is why the owner is handed
      // to the scan along with them.
      std::vector<const types::Value*> documents;
      documents.reserve(insert.documents.size());
      // Stays empty until a document held as bytes turns up; from then on it runs parallel to the
      // pointer list. For value, value, bytes, value the pointers are p0, p1, null, p3 and this
      // list holds empty, empty, b2, empty.
      std::vector<types::CheckedObject> bytes;
      for (const auto& [id, payload] : insert.documents) {
        if (const auto* value = std::get_if<types::Value>(&payload.node)) {
          documents.push_back(value);
        } else if (const auto* held = std::get_if<resolver::modification::InsertPayload::Bytes>(&payload.node)) {
          // In the document's place, beside the documents before it.
          if (bytes.empty()) bytes.resize(documents.size());
          // The null marks a document to be read from the bytes list at the same position. It is
          // added after the resize above, which must count just the earlier documents, or the
          // bytes would land one place too far.
          documents.push_back(nullptr);
          bytes.push_back(held->object);
          continue;
        } else {
          continue;
        }
        if (!bytes.empty()) bytes.emplace_back();
      }
      planner.add_op(PlanOperator::new_borrowed_value_scan(planner.next_id(), std::move(documents), owner,
                                                           planner.statement_given_up(), std::move(bytes)));
    } else {
      std::vector<types::Value> values;
      values.reserve(insert.documents.size());
      for (const auto& [id, payload] : insert.documents) {
        if (const auto* value = std::get_if<types::Value>(&payload.node)) values.push_back(*value);
        if (const auto* held = std::get_if<resolver::modification::InsertPayload::Bytes>(&payload.node)) {
          auto decoded = types::Value::from_cbor_bytes(held->object.bytes);
          // Undecodable bytes count as a broken internal invariant, so this panics instead of
          // returning a query error.
          if (!decoded) zelto::panic("internal error: an INSERT's document held as bytes does not decode");
          values.push_back(std::move(*decoded));
        }
      }
      planner.add_op(PlanOperator::new_value_scan(planner.next_id(), std::nullopt, std::move(values), true));
    }
  }
  auto descriptor = co_await planner.get_collection(insert.collection);
  if (!descriptor) co_return std::unexpected(std::move(descriptor.error()));
  const Collection& c = insert.collection;
  planner.add_op(PlanOperator::new_insert(planner.next_id(), std::move(*descriptor), c.datasource, c.name,
                                          insert.conflict_strategy, c.def, has_returning(insert.returning),
                                          planner.feature_flags));
  add_returning(planner, insert.returning, c);
  co_return close_sequence(planner);
}

// Reads the matching rows, limits them, and then applies the mutators. The filter comes before the
// sort and limits so that LIMIT counts matching rows, not scanned ones.
runtime::Task<Result> plan_update(Planner& planner, const resolver::modification::Update& update) {
  if (dml_disabled(planner)) co_return std::nullopt;
  const Collection& c = update.collection;
  // Must come before modification_ids and the index choice below, which work from the planner's
  // pending predicate and its flag.
  install_predicate(planner, update.predicate.compiled);
  auto descriptor = co_await planner.get_collection(c);
  if (!descriptor) co_return std::unexpected(std::move(descriptor.error()));
  if (auto ids = modification_ids(planner, c)) {
    // Ids only narrow what is read. A document named in USE IDS that fails the WHERE is still
    // dropped by the filter below.
    add_id_scan(planner, *descriptor, c, std::move(*ids));
  } else {
    co_await add_index_or_collection_scan(planner, *descriptor, c);
  }
  add_filter(planner);
  add_order_and_limits(planner, sort_terms(update.order_by), update.limit, update.offset);
  // The descriptor above went into the access path.
  auto target = co_await planner.get_collection(c);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const plan::update::MutationFlags flags{
      .unknown_as_latest_variant = c.on_unknown_field_type == zql_shared::OnUnknownType::LatestVariant,
      .object_default_map = update.default_object_type == resolver::modification::DefaultObjectType::Map,
  };
  planner.add_op(PlanOperator::new_update(planner.next_id(), std::move(*target), c.datasource, c.name, c.alias, c.def,
                                          flags, update.mutators, has_returning(update.returning)));
  add_returning(planner, update.returning, c);
  co_return close_sequence(planner);
}

// Chooses among four row sources: a remote scan, an index or collection scan, rows made from the
// ids alone, or an id scan. Filter, sort and limits go above whichever was chosen, and the last
// node is a remote or a local removal.
runtime::Task<Result> plan_remove(Planner& planner, const resolver::modification::Remove& remove) {
  if (dml_disabled(planner)) co_return std::nullopt;
  const Collection& c = remove.collection;
  // Index choice finds the ORDER BY in the planner's list.
  planner.order_by.clear();
  // Unlike plan_update, which sorts straight from the statement, this goes through the planner's
  // list, and the sort terms below are read back from it.
  for (const auto& term : remove.order_by) planner.order_by.emplace_back(term.compiled_expr, term.direction);
  install_predicate(planner, remove.predicate.compiled);
  auto descriptor = co_await planner.get_collection(c);
  if (!descriptor) co_return std::unexpected(std::move(descriptor.error()));
  std::optional<IdList> ids = modification_ids(planner, c);

  // Remote gathering: the nodes return the removed rows' ids (and RETURNING values) to the
  // request's issuer; without an auth text nothing is sent.
  std::vector<resolver::select::Binding> projection;
  if (!planner.auth.empty()) {
    if (remove.returning.first) projection = *remove.returning.first;
    // The document id goes last, behind any RETURNING values, so the projection is never empty
    // once there is an auth text.
    projection.push_back({ScalarExpr(ScalarExpr::GetDocumentId{c.alias}), "", std::nullopt});
  }
  // A named empty set, because the reference below and the pointer passed into the awaited call
  // must refer to something that outlives them.
  const zql_shared::AggregateSet no_aggregates;
  const zql_shared::AggregateSet& aggregates = remove.returning.second ? *remove.returning.second : no_aggregates;
  // Only borrowed here. The predicate stays pending for the index choice and for add_filter, which
  // resets it, so this reference must not be used after that point.
  const ScalarExpr& pending = planner.pending_predicate();
  // The call receives the planner's operator list and id counter along with the statement's parts.
  // Without an outcome, the branches below pick a local access path.
  std::optional<RemoteScanOutcome> remote = co_await build_remote_scan(
      RemoteScanState{.store_access = planner.store_access(),
                      .auth = planner.auth,
                      .planner = RemotePlannerParts{.predicate = &pending,
                                                    .has_order_by = !planner.order_by.empty(),
                                                    .grouping = planner.grouping},
                      .remote_nodes = planner.remote_nodes,
                      .ops = planner.ops,
                      .next_op_id = planner.op_id_counter()},
      **descriptor, c,
      RemoteSelectParts{.projection = projection,
                        .group_by = {},
                        .aggregates = &aggregates,
                        .limit = remove.limit,
                        .offset = remove.offset,
                        .distinct = false});
  std::vector<std::string> remote_nodes;
  std::optional<ScalarExpr> node_filter;
  if (remote) {
    planner.remote_scan_planned = true;
    // Copied, so the planner keeps its own list. This copy later decides between remote and local
    // removal.
    remote_nodes = planner.remote_nodes;
    node_filter = std::move(remote->node_filter);
  } else if (!ids) {
    // Reached with neither a remote scan nor ids. Ids found earlier are simply unused when a
    // remote scan was planned.
    co_await add_index_or_collection_scan(planner, *descriptor, c);
  } else if (planner.predicate_is_true && !remove.returning.first && !remove.returning.second && !remove.offset &&
             !remove.limit) {
    // Removal by id alone: the ids are the rows.
    std::vector<types::Value> rows;
    rows.reserve(ids->size());
    for (const ScalarExpr& id : *ids) {
      std::optional<types::Value> literal = ScalarExpr(id).as_literal();
      // Rows are built at planning time, so each id must already be a literal. One that is not
      // fails the whole statement.
      if (!literal) co_return std::unexpected(internal("Invalid USE IDS element expression: " + id.to_string()));
      types::Value::Object row;
      row.emplace("_id", std::move(*literal));
      rows.emplace_back(std::move(row));
    }
    planner.add_op(PlanOperator::new_value_scan(planner.next_id(), std::nullopt, std::move(rows), false));
  } else {
    add_id_scan(planner, *descriptor, c, std::move(*ids));
  }
  add_filter(planner);
  std::vector<plan::SortTerm> sort;
  // Read from the planner and not from the statement, so the sort follows the list as it stands
  // after access planning.
  for (const auto& [expr, direction] : planner.order_by) sort.emplace_back(expr.expr(), direction);
  add_order_and_limits(planner, std::move(sort), remove.limit, remove.offset);

  const bool returning = has_returning(remove.returning);
  // Tests the node list, not the remote outcome, so a remote scan with no nodes still ends in a
  // local remove.
  if (!remote_nodes.empty()) {
    planner.add_op(PlanOperator::new_remote_remove(planner.next_id(), c.datasource, c.name, c.alias, planner.auth,
                                                   std::move(remote_nodes), std::move(node_filter),
                                                   remove.remove_mode, returning));
  } else {
    // Looked up again because the first descriptor may have gone into the access path. The remote
    // branch needs no descriptor at all.
    auto target = co_await planner.get_collection(c);
    if (!target) co_return std::unexpected(std::move(target.error()));
    planner.add_op(PlanOperator::new_remove(planner.next_id(), std::move(*target), c.datasource, c.name,
                                            remove.remove_mode, returning));
  }
  add_returning(planner, remove.returning, c);
  co_return close_sequence(planner);
}

// The collection must support indexes, which only execution could tell when its access cannot
// be made now.
template <class Ddl>
runtime::Task<Result> plan_index_ddl(Planner& planner, const Ddl& ddl, bool for_explain) {
  // Fixed at compile time, so the branch not taken below is never instantiated for the other
  // statement. That lets each branch name members such as keys or fail_if_not_exists that its own
  // statement has.
  constexpr bool create = std::is_same_v<Ddl, resolver::index::CreateIndex>;
  const Collection& c = ddl.collection;
  auto descriptor = co_await planner.get_collection(c);
  if (!descriptor) co_return std::unexpected(std::move(descriptor.error()));
  // EXPLAIN skips this check and so shows a plan even for a collection without index support. The
  // check must also stay ahead of the node below, which moves the descriptor away.
  if (!for_explain) {
    auto access = access::to_collection_access(planner.store_access(), c.datasource, *descriptor);
    if (access && !(*access)->indexer()) {
      co_return std::unexpected(internal("Collection '" + c.name +
                                         (create ? "' doesn't support index creation"
                                                 : "' doesn't support dropping an index")));
    }
  }
  PlanOperator node = [&] {
    if constexpr (create) {
      return PlanOperator::new_create_index(planner.next_id(), std::move(*descriptor), c.datasource, c.name, ddl.name,
                                            ddl.keys, ddl.fail_if_exists);
    } else {
      return PlanOperator::new_drop_index(planner.next_id(), std::move(*descriptor), c.datasource, c.name, ddl.name,
                                          ddl.fail_if_not_exists);
    }
  }();
  std::vector<PlanOperator> one;
  // Pushed instead of given in a braced list, whose elements could only be copied out.
  one.push_back(std::move(node));
  co_return PlanOperator::new_sequence(planner.next_id(), std::move(one));
}

}  // namespace

// Dispatches on the statement's kind. The for_explain flag reaches only the index statements; the
// others are planned the same way with or without EXPLAIN.
runtime::Task<StatementPlan> plan_statement(Planner& planner, bool for_explain) {
  const resolver::Statement& statement = planner.statement();
  using S = resolver::Statement;
  namespace m = resolver::modification;
  // EXPLAIN and ADVISE wrap another statement, and it is the inner one that is planned here, so
  // meeting either at this point means they were nested.
  if (statement.get_if<S::Explain>()) {
    co_return std::unexpected(internal("Encountered an Explain of an Explain or Advise"));
  }
  if (statement.get_if<S::Advise>()) {
    co_return std::unexpected(internal("Encountered an Advise of an Explain or Advise"));
  }
  if (const auto* select = statement.as_select()) {
    auto plan = co_await planner.plan_select(*select);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    // The SELECT's plan is returned as it is, without the sequence that the modifications are
    // wrapped in.
    co_return std::move(*plan);
  }
  if (const auto* insert = statement.get_if<m::Insert>()) co_return co_await plan_insert(planner, *insert);
  if (const auto* update = statement.get_if<m::Update>()) co_return co_await plan_update(planner, *update);
  if (const auto* remove = statement.get_if<m::Remove>()) co_return co_await plan_remove(planner, *remove);
  if (const auto* create = statement.get_if<resolver::index::CreateIndex>()) {
    co_return co_await plan_index_ddl(planner, *create, for_explain);
  }
  if (const auto* drop = statement.get_if<resolver::index::DropIndex>()) {
    co_return co_await plan_index_ddl(planner, *drop, for_explain);
  }
  if (const auto* function = statement.get_if<resolver::ExecuteFunction>()) {
    // A lone operator: it reads no collection, so there is no descriptor to look up and no
    // sequence to close.
    co_return PlanOperator::new_execute_function(planner.next_id(), function->name, function->args);
  }
  // ALTER SYSTEM and SHOW: the engine runs them directly.
  co_return std::nullopt;
}

}  // namespace zelto::zql::planner
