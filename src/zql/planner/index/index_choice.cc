#include "zql/planner/index/index_choice.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "logging/log.h"
#include "zql/access/collection_access.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/planner/index/covering.h"
#include "zql/planner/index/order_and_cover.h"
#include "zql/resolver/records/insert.h"

namespace zelto::zql::planner::rule_based {

using zql_shared::IndexDescriptor;
using zql_shared::IndexPath;
using zql_shared::ScalarExpr;

namespace {

bool reads_whole_index(const plan::PlanOperator& op) {
  const auto* scan = op.get_if<plan::index_scan::IndexScanOperator>();
  if (!scan) return false;
  return std::ranges::all_of(scan->scan.operation.if_index_scan()->spans, [](const KeyRange& range) {
    return std::ranges::all_of(range, [](const PlannedSpan& s) { return s.is_unbounded(); });
  });
}

// The SELECT whose rows the statement reads: the statement itself, or an INSERT's source.
const resolver::select::Select* rows_select(const resolver::Statement& stmt) {
  if (const resolver::select::Select* select = stmt.as_select()) return select;
  if (const auto* insert = stmt.get_if<resolver::modification::Insert>(); insert && insert->select) {
    return &*insert->select;
  }
  return nullptr;
}

std::string paths_text(const std::set<IndexPath>& paths) {
  std::string out = "[";
  bool first = true;
  for (const IndexPath& p : paths) {
    if (!first) out += ", ";
    first = false;
    out += p.to_string();
  }
  out += "]";
  return out;
}

}  // namespace

runtime::Task<std::optional<IndexAccess>> IndexPlanner::build_index_scan(const resolver::Collection& collection,
                                                                        std::span<const std::string> bound_aliases,
                                                                        bool consider_order) {
  // Index scans are planned only where fields may be read leniently.
  if (!store_access().feature_flags().lenient_types()) co_return std::nullopt;
  auto descriptor = co_await get_collection(collection);
  if (!descriptor) co_return std::nullopt;
  IndexBuildInfo& info = index_info();
  if (info.reset(collection, directives())) co_return std::nullopt;

  std::unique_ptr<access::Indexer> indexer;
  {
    auto access = access::to_collection_access(store_access(), collection.datasource, *descriptor);
    if (!access || !*access) co_return std::nullopt;
    indexer = (*access)->indexer();
  }
  if (!indexer) co_return std::nullopt;

  const std::string alias = info.alias();
  std::set<IndexPath> keys;
  std::set<std::string, std::less<>> declared;
  for (const auto& [name, type] : collection.def) declared.insert(name);

  const resolver::Statement& stmt = statement();
  const resolver::select::Select* select = stmt.as_select();
  // The sort orders rows by every ORDER BY term, so an index that serves only the leading terms
  // that are its keys still needs a sort after it: the order is served only when every term made
  // it into `order_keys`.
  bool every_term_keyed = false;
  // The ORDER BY of any statement that has one (an UPDATE's and a remove's too, and the source
  // SELECT's of an INSERT), unless the rows are grouped before they are sorted: the groups do not
  // come out in the order of the rows read, so an INSERT's grouped source must still be sorted.
  const resolver::select::Select* source = rows_select(stmt);
  if (consider_order && !(source && !source->group_by.first.empty())) {
    for (const auto& [path, direction] : resolve_order_paths(stmt, alias)) {
      const auto names = path.components();
      // A declared field is read through its CRDT type, which an index does not order by.
      if (names.empty() || declared.contains(names[0])) break;
      IndexPath key = IndexPath::join(IndexPath::top_level(names[0]), IndexPath::from_components(names.subspan(1)));
      keys.insert(key);
      info.order_keys.push_back(zql_shared::IndexKey{std::move(key), direction, true});
    }
    const auto order = stmt.order_by();
    every_term_keyed = info.order_keys.size() == (order ? order->size() : 0);
  }

  SpanGenerator generator;
  generator.alias = alias;
  generator.extract_names.assign(bound_aliases.begin(), bound_aliases.end());
  generator.max_inlist = info.max_inlist;
  generator.complex_bounds = complex_bounds();
  if (!declared.empty()) generator.typed_fields = declared;
  scanned_collections().emplace_back(collection, pending_filter());
  if (!generator.get_spans(pending_filter())) co_return std::nullopt;

  std::vector<IndexPath> group_paths;
  if (select) {
    info.has_projection = !select->projection.empty();
    if (!generator.spans && !select->group_by.first.empty()) {
      // Grouping without usable WHERE: an index on the GROUP BY paths may still answer it.
      std::vector<ScalarExpr> kept;
      bool all_paths = true;
      for (const resolver::select::Binding& term : select->group_by.first) {
        const std::optional<KeyPath> key = try_index_path_from_expr(term.expr);
        if (!key || key->truncated || key->path.components().empty() || key->path.components()[0] != alias) {
          all_paths = false;
          break;
        }
        kept.push_back(term.expr);
        group_paths.push_back(IndexPath::from_components(key->path.components().subspan(1)));
      }
      if (all_paths) {
        if (!generator.get_spans(ScalarExpr::And{std::move(kept)})) co_return std::nullopt;
      } else {
        group_paths.clear();
      }
    }
  }

  SpanSet tree;
  if (!generator.spans) {
    if (info.order_keys.empty()) co_return std::nullopt;
  } else {
    tree = std::move(*generator.spans);
    get_interesting_keys(keys, tree);
  }
  if (keys.empty()) co_return std::nullopt;
  ZLOG_DEBUG("zelto::zql::planner", "index planning", logging::schema_name("interesting keys", paths_text(keys)));

  info.indexes = co_await get_processed_index_list(*indexer, std::vector<IndexPath>(keys.begin(), keys.end()),
                                                   info.index_names);
  if (directives::is_directive_on(directives(), "", directives::kDisableCovering) || !select) {
    info.paths_to_cover.reset();
  } else {
    info.paths_to_cover = get_paths_to_cover(*select, pending_filter(), alias);
  }
  std::vector<IndexDescriptor>& existing = existing_indexes();
  for (const IndexDescriptor& index : info.indexes) {
    if (std::ranges::none_of(existing, [&](const IndexDescriptor& e) { return e.index_name == index.index_name; })) {
      existing.push_back(index);
    }
  }
  for (IndexDescriptor& advised : advised_indexes()) info.indexes.push_back(std::move(advised));

  std::optional<IndexChoice> choice = co_await ibuild_for(tree);
  if (!choice) co_return std::nullopt;
  plan::PlanOperator path = std::move(choice->op);
  IndexAccess result{.order_satisfied = choice->order_satisfied && every_term_keyed};

  if (!group_paths.empty() && !check_covering(path, group_paths)) co_return std::nullopt;

  bool made_covering = false;
  if (const std::optional<PathsToCover>& cover = info.paths_to_cover) {
    if (!cover->output_paths) {
      if (!cover->has_generated_paths && check_covering(path, cover->filter_paths)) {
        result.sort_before_fetch = order_by_pending() && !grouping();
        result.covering = info.has_projection;
        made_covering = result.sort_before_fetch || result.covering;
      }
    } else if ((cover->filter_paths.empty() || check_covering(path, cover->filter_paths)) &&
               check_covering(path, *cover->output_paths)) {
      result.covering = true;
      result.sort_before_fetch = !cover->has_generated_paths && order_by_pending() && !grouping();
      made_covering = true;
    }
  }
  if (made_covering) {
    path = path.as_covering();
  } else {
    result.covering = false;
    result.sort_before_fetch = false;
    // Reading the whole index only pays when it delivers the order or spares the fetch.
    if (!result.order_satisfied && reads_whole_index(path)) co_return std::nullopt;
  }
  add_op(std::move(path));
  co_return result;
}

}  // namespace zelto::zql::planner::rule_based
