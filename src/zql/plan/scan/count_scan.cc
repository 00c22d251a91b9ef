/*
 * Builds count scan nodes and renders them: new_count_scan gathers its arguments into a shared
 * const CountScanOperator, from which to_value_object shows the collection, the count aliases and
 * the filter.
 */
#include "zql/plan/scan/count_scan.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_count_scan(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                          std::string collection, std::string alias,
                                          std::span<const std::string> count_aliases,
                                          std::optional<zql_shared::ScalarExpr> filter) {
  // The aliases arrive as a span, which owns nothing, so their strings are copied into the node,
  // which can outlive the caller's storage.
  return PlanOperator(std::make_shared<const count_scan::CountScanOperator>(count_scan::CountScanOperator{
      id, std::move(descriptor), std::move(datasource), std::move(collection), std::move(alias),
      std::vector<std::string>(count_aliases.begin(), count_aliases.end()), std::move(filter)}));
}

Value::Object count_scan::CountScanOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("countScan");
  render::add_collection(o, datasource, collection, alias);
  o.emplace("count_aliases", render::texts(count_aliases));
  // An absent filter leaves the field out instead of showing null.
  if (filter) o.emplace("filter", render::expr_text(*filter));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
