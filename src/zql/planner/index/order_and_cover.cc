#include "zql/planner/index/order_and_cover.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zql/planner/index/path_extractor.h"
#include "zql/planner/span/span_generator.h"

namespace zelto::zql::planner::rule_based {

using zql_shared::IndexDescriptor;
using zql_shared::IndexPath;

runtime::Task<std::vector<IndexDescriptor>> get_processed_index_list(access::Indexer& indexer,
                                                                      std::vector<IndexPath> keys,
                                                                      std::vector<std::string>& index_names) {
  auto listed = co_await indexer.list_indexes(std::move(keys));
  std::vector<IndexDescriptor> indexes;
  if (listed) indexes = std::move(*listed);
  for (const std::string& name : index_names) {
    if (!name.starts_with('-')) continue;
    const std::string_view excluded = std::string_view(name).substr(1);
    std::erase_if(indexes, [&](const IndexDescriptor& d) { return d.index_name == excluded; });
  }
  std::erase_if(index_names, [](const std::string& n) { return n.starts_with('-'); });
  for (std::string& name : index_names) {
    if (name.starts_with('\\')) name.erase(0, 1);
  }
  std::ranges::stable_sort(indexes, {}, &IndexDescriptor::index_name);
  co_return indexes;
}

std::vector<std::pair<IndexPath, types::QuerySortDirection>> resolve_order_paths(
    std::span<const OrderTerm> order_by, std::span<const resolver::select::Binding> projection, std::string_view alias) {
  std::vector<std::pair<IndexPath, types::QuerySortDirection>> out;
  // The columns by alias, made at the first term that names one: there may be as many terms
  // naming columns as there are columns.
  std::unordered_map<std::string_view, std::vector<std::size_t>> columns;
  for (const auto& [term, direction] : order_by) {
    std::optional<KeyPath> key = try_index_path_from_expr(term.expr());
    if (!key || key->truncated) break;
    IndexPath path = std::move(key->path);
    const auto names = path.components();
    if (!projection.empty() && names.size() == 2 && names[0] == "$$(projection)$$") {
      if (columns.empty()) {
        for (std::size_t i = 0; i < projection.size(); ++i) columns[projection[i].alias].push_back(i);
      }
      if (auto named = columns.find(names[1]); named != columns.end()) {
        for (std::size_t i : named->second) {
          std::optional<KeyPath> aliased = try_index_path_from_expr(projection[i].expr);
          if (aliased && !aliased->truncated) path = std::move(aliased->path);
        }
      }
    }
    const auto resolved = path.components();
    if (resolved.empty() || resolved[0] != alias) break;
    out.emplace_back(IndexPath::from_components(resolved.subspan(1)), direction);
  }
  return out;
}

std::vector<std::pair<IndexPath, types::QuerySortDirection>> resolve_order_paths(const resolver::Statement& statement,
                                                                                 std::string_view alias) {
  std::vector<OrderTerm> terms;
  if (auto order = statement.order_by()) {
    terms.reserve(order->size());
    for (const auto& [expr, direction] : *order) terms.emplace_back(expr.get(), direction);
  }
  const std::vector<resolver::select::Binding>* projection = statement.projection();
  return resolve_order_paths(terms,
                             projection ? std::span<const resolver::select::Binding>(*projection)
                                        : std::span<const resolver::select::Binding>(),
                             alias);
}

std::optional<PathsToCover> get_paths_to_cover(const resolver::select::Select& select,
                                               const zql_shared::ScalarExpr& filter, const std::string& alias) {
  IndexPathExtractor filters(alias);
  if (filters.extract(filter)) return std::nullopt;
  for (const auto& term : select.order_by) {
    if (filters.extract(term.first.expr())) return std::nullopt;
  }
  for (const resolver::select::FromTerm& term : select.from) {
    if (term.on && filters.extract(*term.on)) return std::nullopt;
  }
  PathsToCover out{{filters.paths.begin(), filters.paths.end()}, std::nullopt, filters.has_generated_paths};
  if (!select.projection.empty()) {
    IndexPathExtractor outputs(alias);
    for (const resolver::select::Binding& item : select.projection) {
      if (outputs.extract(item.expr)) return std::nullopt;
    }
    for (const resolver::select::Binding& key : select.group_by.first) {
      if (outputs.extract(key.expr)) return std::nullopt;
    }
    for (const zql_shared::Aggregate& aggregate : select.group_by.second) {
      if (outputs.extract(aggregate.arg)) return std::nullopt;
    }
    if (select.having && outputs.extract(**select.having)) return std::nullopt;
    // The WHERE is read again after the access path wherever the pending filter does not hold
    // all of it: the filter over the whole WHERE after the joins or after an OR the terms cannot
    // take whole, the conditions on an outer term's rows, and a later term's filter that reads
    // this collection's row. Without a fetch those read index entries. A path the pending filter
    // already reads is checked with the filter paths.
    IndexPathExtractor where(alias);
    if (where.extract(select.pred)) return std::nullopt;
    for (const IndexPath& path : where.paths) {
      if (!filters.paths.contains(path)) outputs.paths.insert(path);
    }
    if (!outputs.paths.empty()) out.output_paths.emplace(outputs.paths.begin(), outputs.paths.end());
  }
  return out;
}

}  // namespace zelto::zql::planner::rule_based
