/*
 * Plans how the collection of one FROM term is read and adds the operators for it to the planner.
 * The routes are tried in a fixed order (empty result, remote scan, read by ids, special scan,
 * index choice, full scan) and the first that applies is taken. What the chosen route has already
 * done is left on the planner, such as a satisfied order, an applied LIMIT or a cleared grouping,
 * and later steps rely on it. The central rule is that LIMIT and OFFSET may run only where no
 * later step drops rows, so most routes clear the pushed values. Special scans answer unfiltered
 * statements from a document count or from a whole index.
 */
#include "zql/planner/collection_access.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zql/access/collection_access.h"
#include "zql/access/collection_descriptor.h"
#include "zql/access/store_access.h"
#include "zql/expression/analysis.h"
#include "zql/access/scan_descriptor.h"
#include "zql/planner/directives.h"
#include "zql/planner/id_list.h"
#include "zql/planner/index/order_and_cover.h"
#include "zql/planner/index/path_extractor.h"
#include "zql/planner/index/index_scans.h"
#include "zql/planner/remote_scan.h"
#include "zql/access/planned_span.h"
#include "zql/resolver/statements/select_resolve.h"

namespace zelto::zql::planner {

using plan::PlanOperator;
using resolver::select::Select;
using zql_shared::EvalError;
using zql_shared::ScalarExpr;
namespace ex = expression::extract_for_collection;

namespace {

ScalarExpr true_literal() { return ScalarExpr::literal(types::Value(true)); }

// Reads pushed_limit as it stands at the moment of the call. A statement with a LIMIT is therefore
// eligible only when that LIMIT is not inside the scan, and then gets WithoutRemoval; without a
// LIMIT the result is WithoutEpochChange.
access::DiffScanCondition diff_scan_condition(const Planner& planner, const Select& select) {
  const flags::FeatureFlags& flags = planner.feature_flags;
  const bool eligible = select.projection.empty() && !select.raw_projection && select.group_by.second.empty() &&
                        (select.order_by.empty() || flags.has(flags::FeatureFlags::kDiffScanWithoutRemoval)) &&
                        !select.offset && !planner.pushed_limit && select.from.size() <= 1 &&
                        flags.has(flags::FeatureFlags::kLegacyProjection) &&
                        flags.has(flags::FeatureFlags::kDiffScanWithoutEpochChange);
  if (!eligible) return access::DiffScanCondition::Never;
  return select.limit ? access::DiffScanCondition::WithoutRemoval : access::DiffScanCondition::WithoutEpochChange;
}

// Index choice sees the planner through the state it reads and writes.
class PlannerIndexAccess final : public rule_based::IndexPlanner {
 public:
  explicit PlannerIndexAccess(Planner& planner) : planner_(planner) {}

  // Handed out by reference, so what index choice writes lands directly on the planner and is
  // still there after this adapter is gone.
  rule_based::IndexBuildInfo& index_info() override { return planner_.index_info; }
  const directives::Directives& directives() const override { return planner_.directives; }
  std::uint64_t next_op_id() override { return planner_.next_id(); }
  runtime::Task<std::expected<plan::DescriptorPtr, EvalError>> get_collection(
      const resolver::Collection& collection) override {
    return planner_.get_collection(collection);
  }
  const access::StoreAccess& store_access() const override { return planner_.store_access(); }
  const resolver::Statement& statement() const override { return planner_.statement(); }
  const ScalarExpr& pending_filter() const override { return planner_.pending_predicate(); }
  bool order_by_pending() const override { return planner_.order_pending; }
  bool grouping() const override { return planner_.grouping; }
  bool complex_bounds() const override { return planner_.complex_bounds; }
  // This list and the scanned collections are writable references because ADVISE reads back what
  // index choice puts in them.
  std::vector<zql_shared::IndexDescriptor>& existing_indexes() override { return planner_.existing_indexes; }
  std::vector<std::pair<resolver::Collection, ScalarExpr>>& scanned_collections() override {
    return planner_.scanned_collections;
  }
  // Returned by value, so index choice can read the proposals but cannot alter the planner's own
  // list.
  std::vector<zql_shared::IndexDescriptor> advised_indexes() const override { return planner_.advised_indexes; }
  void add_op(PlanOperator op) override { planner_.add_op(std::move(op)); }

 private:
  Planner& planner_;
};

// Whether an ORDER BY term reads a column of the projection.
bool reads_projection(const std::vector<OrderByTerm>& order_by) {
  // One extractor collects the names of all the terms, so a single term that reads the projection
  // is enough for a yes.
  BindingsExtractor names;
  for (const auto& term : order_by) names.extract(term.first.expr());
  return names.names().contains(std::string(resolver::select::kProjectionQualification));
}

}  // namespace

ScalarExpr and_of(ScalarExpr a, ScalarExpr b) { return ScalarExpr(ScalarExpr::And{{std::move(a), std::move(b)}}); }

// Keeps the order of the terms, since each later term only breaks ties left by the ones before it.
std::vector<plan::SortTerm> sort_terms(const std::vector<OrderByTerm>& order_by) {
  std::vector<plan::SortTerm> out;
  out.reserve(order_by.size());
  for (const auto& [expr, direction] : order_by) out.emplace_back(expr.expr(), direction);
  return out;
}

runtime::Task<std::optional<rule_based::IndexAccess>> build_index_path(Planner& planner,
                                                                       const resolver::Collection& collection,
                                                                       std::span<const std::string> bound_aliases) {
  // The adapter lives in this coroutine's frame, and awaiting here keeps it alive until the scan
  // is built. Returning the inner task unawaited would leave it with a dangling reference.
  PlannerIndexAccess access(planner);
  co_return co_await access.build_index_scan(collection, bound_aliases, /*consider_order=*/true);
}

// Fails only when the collection cannot be looked up; a route that does not apply just leads to
// the next. The arguments taken by reference, and the aliases behind the span, must stay alive
// across the awaits.
runtime::Task<std::expected<void, EvalError>> Planner::plan_collection_access(const Select& select,
                                                                               const resolver::Collection& collection,
                                                                               ScalarExpr filter,
                                                                               std::span<const std::string> bound_aliases) {
  auto looked_up = co_await get_collection(collection);
  if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));
  const plan::DescriptorPtr descriptor = std::move(*looked_up);
  const std::string& alias = collection.alias;
  // An index's order or an early LIMIT can stand for the whole statement only when this is its
  // single FROM term. With a join, the rows are still combined with others afterwards.
  const bool single = select.from.size() == 1;
  // Terms planned before this one: their rows are bound when this term is read.
  std::vector<std::string> others;
  for (const std::string& a : bound_aliases) {
    // The list may contain this term's own alias, which must not count as an earlier term: {c, d}
    // while planning d leaves {c}.
    if (a != alias) others.push_back(a);
  }

  // Folded before the move below, which empties filter.
  const Fold folded = fold(filter);
  predicate = std::move(filter);
  if (folded == Fold::NotTrue) {
    // A filter that is constant but not true can match nothing, so a source without rows under the
    // same alias replaces any read of the collection.
    add_op(PlanOperator::new_value_scan(next_id(), alias, {}, false));
    co_return std::expected<void, EvalError>{};
  }
  predicate_is_true = folded == Fold::True;

  // From here on, push says whether the scan itself takes care of the filter. Each route must
  // leave it false if rows still have to be checked, because the end of this function adds the
  // filter operator only then.
  bool push = descriptor->push_filters();
  std::optional<std::vector<ScalarExpr>> ids = collection.ids;
  // Explicit ids win over ids found in the predicate, and those are looked for only if the
  // directive allows it. An empty list is ignored, so the statement falls through to the other
  // routes rather than reading nothing.
  if (!ids && !predicate_is_true && directives::auto_use_ids(directives, alias)) {
    if (auto list = get_id_list_from_expr(*predicate, alias, others); list && !list->empty()) ids = std::move(*list);
  }
  // A read by ids takes no condition. With ids taken from the predicate, any further conjunct
  // still has to be checked by the filter above the read.
  push = push && !ids;
  if (!push) {
    // With LIMIT 2 inside the scan and the filter above it, the scan could stop after two rows
    // that the filter then drops, although later rows match.
    pushed_limit.reset();
    pushed_offset.reset();
  }

  // A reference into the planner whose address is passed on across the await, so the predicate
  // must not be replaced before the remote scan is built.
  const ScalarExpr& pending = pending_predicate();
  // Gets the operator list and the id counter because it adds its own scans: the branch for a
  // remote outcome below adds none. An empty result means the read is planned locally.
  std::optional<RemoteScanOutcome> remote = co_await build_remote_scan(
      RemoteScanState{.store_access = store_access(),
                      .auth = auth,
                      .planner = RemotePlannerParts{.predicate = &pending,
                                                    .has_order_by = !order_by.empty(),
                                                    .grouping = grouping},
                      .remote_nodes = remote_nodes,
                      .ops = ops,
                      .next_op_id = op_id_counter()},
      *descriptor, collection,
      RemoteSelectParts{.projection = select.projection,
                        .group_by = select.group_by.first,
                        .aggregates = &select.group_by.second,
                        .limit = select.limit,
                        .offset = select.offset,
                        .distinct = select.distinct});
  if (remote) {
    // The text sent to the nodes cannot read the rows of earlier terms: what reads them stays
    // here.
    push = remote->has_where && others.empty();
    remote_scan_planned = true;
    // The nodes are sent LIMIT plus OFFSET at most and never the OFFSET, and several nodes'
    // rows are merged: OFFSET and LIMIT run here, above the scans.
    pushed_limit.reset();
    pushed_offset.reset();
  } else if (ids) {
    add_op(PlanOperator::new_id_scan(next_id(), descriptor, collection.datasource, collection.name, alias,
                                     std::move(*ids)));
    push = false;
  } else {
    const rule_based::SpecialOutcome special = co_await rule_based::build_special(*this, collection);
    if (special.kind == rule_based::SpecialKind::CountScan) {
      // The count scan already delivers the aggregates, so no grouping may follow. Setting push
      // keeps a filter from being added, which is sound because this route is taken only if the
      // pending predicate is a true constant.
      grouping = false;
      push = true;
    } else if (special.kind == rule_based::SpecialKind::IndexScan) {
      // The special scan may also serve one term of a join, where its order says nothing about the
      // joined rows.
      if (special.order_satisfied && single) order_pending = false;
      push = false;
      // The index scan takes no LIMIT or OFFSET: the nodes above apply them.
      pushed_limit.reset();
      pushed_offset.reset();
    } else if (auto index = co_await build_index_path(*this, collection, bound_aliases)) {
      const bool order_done = index->order_satisfied && single;
      // A sort placed on index entries runs below the projection, so it cannot read the columns
      // the projection makes (an ORDER BY term that names or repeats a projected column); such
      // a sort waits for the projection, as it would after a fetch.
      const bool sorts_entries = select.distinct || !order_done || grouping;
      // sorts_entries is the opposite of the test below that skips the sort, so the two must
      // change together. If the index already yields the order, no sort is placed and it does not
      // matter whether a term reads the projection.
      sort_before_fetch = index->sort_before_fetch && single && !(sorts_entries && reads_projection(order_by));
      if (order_done) order_pending = false;
      if (sort_before_fetch) {
        order_pending = false;
        // The filter has to run before any sort with a limit, or rows that fail it would use up
        // the LIMIT. The end of this function skips the filter for this case, so it is added only
        // once.
        maybe_add_filter(alias);
      }
      if (!select.distinct && order_done && !grouping && sort_before_fetch) {
        // Unless the whole WHERE is filtered again further up.
        if (!whole_where_after) {
          // OFFSET goes below LIMIT: OFFSET 5 LIMIT 10 must give rows 6 to 15, and the other way
          // round only rows 6 to 10 would be left.
          if (!pushed_offset && select.offset) add_op(PlanOperator::new_offset(next_id(), *select.offset));
          if (!pushed_limit && select.limit) add_op(PlanOperator::new_limit(next_id(), *select.limit));
          limit_applied = true;
        }
      } else if (sort_before_fetch) {
        // A step above may still drop rows, so the sort must then keep them all. For the sorted
        // values 1, 1, 2 with DISTINCT and LIMIT 2, cutting here would leave 1, 1 and so a single
        // result instead of two.
        const bool d = select.distinct || whole_where_after;
        add_op(PlanOperator::new_sort(next_id(), sort_terms(order_by), d ? std::nullopt : select.limit,
                                      d ? std::nullopt : select.offset));
        limit_applied = !d;
      }
      // Comes after the sort and the limit, so documents are fetched only for the entries that
      // survive them. A covering index holds everything that is read and needs no fetch.
      if (!index->covering) {
        add_op(PlanOperator::new_fetch(next_id(), descriptor, collection.datasource, collection.name, alias));
      }
      push = false;
      // Cleared only now because the checks for OFFSET and LIMIT above still read them.
      pushed_limit.reset();
      pushed_offset.reset();
    } else {
      ScalarExpr condition = true_literal();
      if (push) {
        // Takes from the predicate what this collection alone can decide. If nothing there reads
        // the collection, the scan gets at most the independent predicate, and the rest is left to
        // the filter.
        auto part = ex::extract(pending_predicate(), alias, std::nullopt, false);
        if (!part || !part->references_collection) {
          push = false;
          if (single && independent_predicate) {
            condition = std::move(*independent_predicate);
            // Moving the value out leaves the optional engaged, so the reset is what marks the
            // predicate as used and keeps it from being applied again.
            independent_predicate.reset();
          }
        } else if (expression::has_whole_doc_ref(part->expr)) {
          // A predicate that reads the document as a whole is not given to the scan: the condition
          // stays true and the filter above does the work.
          push = false;
        } else {
          condition = std::move(part->expr);
          if (single && independent_predicate) {
            condition = and_of(std::move(condition), std::move(*independent_predicate));
            independent_predicate.reset();
          }
          // The scan condition holds only what reads this collection alone; the conjuncts that
          // read earlier terms are applied by the filter above the scan.
          if (!others.empty()) push = false;
        }
      }
      if (!push && !predicate_is_true) {
        // A filter follows the scan: LIMIT and OFFSET inside the scan would count rows it drops.
        pushed_limit.reset();
        pushed_offset.reset();
      }
      // Built after the pushed values are settled, since both the limits and the diff scan
      // condition are taken from them here.
      access::ScanDescriptor scan{
          .limit = pushed_limit,
          .offset = pushed_offset,
          .operation = access::ScanOperation::collection(
              std::move(condition), feature_flags.lenient_types() ? zql_shared::OnUnknownType::LatestVariant
                                                                  : zql_shared::OnUnknownType::Register),
          .diff_scan_condition = diff_scan_condition(*this, select),
      };
      // Must run before the scan is moved into the operator below.
      types::Value path = co_await scan_path(collection, descriptor, scan);
      add_op(PlanOperator::new_scan(next_id(), descriptor, collection.datasource, collection.name, alias,
                                    std::move(scan), std::move(path)));
      // Reached only on the full scan route. Terms and flag are cleared together, so no sort is
      // left pending without anything to sort by.
      if (store_access().is_live_query_observer() && order_by.size() == 1 && id_order_added && single) {
        order_by.clear();
        order_pending = false;
      }
    }
  }
  // The filter is left out in two cases: the scan applies it or needs none, or it already runs
  // below the sort on index entries.
  if (!push && !sort_before_fetch) maybe_add_filter(alias);
  co_return std::expected<void, EvalError>{};
}

}  // namespace zelto::zql::planner

namespace zelto::zql::planner::rule_based {

namespace {

// A count of all documents: count(*), count(1) and the like, not DISTINCT.
bool counts_documents(const zql_shared::Aggregate& a) {
  if (a.kind != zql_shared::Aggregate::Kind::Count || a.distinct) return false;
  // Evaluated without a document, so only a constant argument gives a usable value; an error and
  // MISSING both mean no.
  auto v = expression::evaluate_expr(a.arg, nullptr);
  if (!v || v->is_missing()) return false;
  const types::Value& value = *v->get();
  if (value.is_null()) return false;
  // Only the boolean false is turned down at this point; a constant such as 0 still returns true.
  if (const bool* b = value.if_bool(); b && !*b) return false;
  return true;
}

}  // namespace

// Tries a plain document count first, then a scan over one whole index. Operator ids are drawn and
// operators added only once a choice is final, so after a refusal the caller can go on to index
// choice with the operator list unchanged.
runtime::Task<SpecialOutcome> build_special(Planner& planner, const resolver::Collection& collection) {
  const SpecialOutcome not_special{};
  const directives::Directives& dirs = planner.directives;
  if (directives::is_directive_on(dirs, "", directives::kDisableSpecial)) co_return not_special;
  const resolver::select::Select* select = planner.statement().as_select();
  if (select == nullptr || select->projection.empty() || !select->group_by.first.empty()) co_return not_special;
  // Neither scan can filter, so the pending predicate has to be true without looking at any
  // document.
  if (!expression::is_expr_truthy(planner.pending_predicate(), nullptr)) co_return not_special;
  const std::string& alias = collection.alias;

  IndexPathExtractor extractor(alias);
  // The paths of every clause are needed, because an index that lacks just one of them cannot
  // answer the statement. After the first failure the remaining clauses are not read, and the
  // partial set is never used. Grouping keys need no pass, since a statement with any has already
  // been refused.
  bool failed = false;
  for (const auto& term : select->order_by) failed = failed || extractor.extract(term.first.expr());
  if (select->having) failed = failed || extractor.extract(**select->having);
  for (const auto& b : select->projection) failed = failed || extractor.extract(b.expr);
  failed = failed || extractor.extract(select->pred);
  for (const auto& term : select->from) {
    if (term.on) failed = failed || extractor.extract(*term.on);
  }
  if (failed) co_return not_special;
  const std::set<zql_shared::IndexPath>& keys = extractor.paths;

  // With no path read from the documents, their number alone can be the answer.
  if (select->from.size() == 1 && keys.empty()) {
    zql_shared::AggregateSet aggregates;
    for (const auto& b : select->projection) b.expr.extract_aggregates_to(aggregates);
    if (select->having) (*select->having)->extract_aggregates_to(aggregates);
    // One aggregate of another kind spoils the shortcut: count(*) next to sum(1) goes on to the
    // index scan, as does a statement with no aggregate, such as SELECT 1 FROM c.
    if (!aggregates.empty() && std::ranges::all_of(aggregates, counts_documents)) {
      auto descriptor = co_await planner.get_collection(collection);
      if (!descriptor) co_return not_special;
      std::vector<std::string> names;
      for (const auto& a : aggregates) names.push_back(a.name());
      // Sorting makes the plan independent of the order in which the set yields its members.
      std::ranges::sort(names);
      planner.add_op(PlanOperator::new_count_scan(planner.next_id(), std::move(*descriptor), collection.datasource,
                                                  collection.name, alias, names, std::nullopt));
      co_return SpecialOutcome{.kind = SpecialKind::CountScan};
    }
  }

  if (!planner.store_access().current_feature_flags().lenient_types()) co_return not_special;
  std::vector<std::string> names;
  // Three outcomes are kept apart: an unusable directive ends the attempt, an absent one leaves
  // the choice open unless index scans are disabled, and a usable one limits the choice to the
  // indexes it names.
  const auto wanted = directives::get_directive<std::vector<std::string>>(dirs, alias, directives::kIndex);
  if (wanted.is_unusable()) co_return not_special;
  if (wanted.is_absent()) {
    if (directives::is_directive_on(dirs, "", directives::kDisableIndexScan)) co_return not_special;
  } else {
    names = *wanted.value();
  }
  auto descriptor = co_await planner.get_collection(collection);
  if (!descriptor) co_return not_special;
  auto access = access::to_collection_access(planner.store_access(), collection.datasource, *descriptor);
  if (!access) co_return not_special;
  std::unique_ptr<access::Indexer> indexer = (*access)->indexer();
  // Only the indexer is needed from here on, so the collection access is released before the next
  // await.
  access->reset();
  if (!indexer) co_return not_special;
  std::vector<zql_shared::IndexDescriptor> indexes = co_await get_processed_index_list(*indexer, {}, names);
  if (indexes.empty()) co_return not_special;

  if (!keys.empty()) {
    // As soon as documents' fields are read, this scan works only as a covering one, so turning
    // covering off rules it out.
    if (directives::is_directive_on(dirs, "", directives::kDisableCovering)) co_return not_special;
    // Keeps the indexes that supply every path the statement reads. For paths a and b, an index on
    // (a, b, c) stays and one on (a) goes. Paths that start at the document id need no index key.
    std::erase_if(indexes, [&](const zql_shared::IndexDescriptor& index) {
      return !std::ranges::all_of(keys, [&](const zql_shared::IndexPath& key) {
        return key.starts_at_id() ||
               std::ranges::any_of(index.keys, [&](const zql_shared::IndexKey& k) { return k.key.covers(key); });
      });
    });
  }
  std::erase_if(indexes, [&](const zql_shared::IndexDescriptor& index) {
    // An index that leaves out documents lacking one of its keys would silently lose rows here, as
    // no predicate excludes those documents. Each key must therefore include missing values.
    const bool all_missing = std::ranges::all_of(index.keys, [](const auto& k) { return k.include_missing; });
    const bool named = names.empty() || std::ranges::find(names, index.index_name) != names.end();
    return !all_missing || !named;
  });
  if (indexes.empty()) co_return not_special;

  const auto order = resolve_order_paths(planner.order_by, select->projection, alias);
  std::size_t chosen = 0;
  std::size_t chosen_count = 0;
  // Picks the index whose leading keys match the longest run of ORDER BY terms in path and
  // direction; on a tie the one with fewer keys wins, then the earlier one. For ORDER BY a, b the
  // indexes (a), (a, b) and (a, b, c) match 1, 2 and 2 terms, so (a, b) is chosen.
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    std::size_t count = 0;
    if (!order.empty()) {
      while (count < order.size() && count < indexes[i].keys.size() &&
             indexes[i].keys[count].key == order[count].first &&
             indexes[i].keys[count].direction == order[count].second) {
        ++count;
      }
    }
    const bool better = count > chosen_count ||
                        (count == chosen_count && indexes[i].keys.size() < indexes[chosen].keys.size());
    if (i == 0 || better) {
      chosen = i;
      chosen_count = count;
    }
  }
  // Terms past the first that is no plain path are still sorted by, so the index serves the
  // order only when every term of the statement resolved to one of its leading keys.
  const bool order_satisfied =
      !order.empty() && chosen_count == order.size() && order.size() == select->order_by.size();

  // One unbounded range reads the index from end to end, since there is no predicate to narrow it.
  access::ScanDescriptor scan =
      make_iscan_desc(std::move(indexes[chosen]), {KeyRange{access::PlannedSpan::unbounded()}}, /*with_ids=*/false,
                      PlannerIndexAccess(planner).dedup_index_scans());
  PlanOperator op = PlanOperator::new_index_scan(planner.next_id(), std::move(*descriptor), collection.datasource,
                                                 collection.name, alias, std::move(scan), "special");
  // Marked as covering only if paths are read from the entries; with no paths, nothing but the
  // number of rows matters.
  planner.add_op(keys.empty() ? std::move(op) : op.as_covering());
  co_return SpecialOutcome{.kind = SpecialKind::IndexScan, .order_satisfied = order_satisfied};
}

}  // namespace zelto::zql::planner::rule_based
