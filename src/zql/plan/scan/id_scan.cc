/*
 * Builds id scan nodes that own their list of id expressions, and renders that list in its stored
 * order next to the collection fields.
 */
#include "zql/plan/scan/id_scan.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_id_scan(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                       std::string collection, std::string alias,
                                       std::vector<zql_shared::ScalarExpr> ids) {
  return PlanOperator(std::make_shared<const id_scan::IdScanOperator>(
      id_scan::IdScanOperator{id, std::move(descriptor), std::move(datasource), std::move(collection),
                              std::move(alias), std::move(ids)}));
}

Value::Object id_scan::IdScanOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("idScan");
  render::add_collection(o, datasource, collection, alias);
  Value::Array values;
  values.reserve(ids.size());
  // Ids are shown through as_value, not as expression text like a filter; an empty list gives an
  // empty "ids" array.
  for (const auto& e : ids) values.push_back(e.as_value());
  o.emplace("ids", Value::array(std::move(values)));
  // Statistics are looked up by the node's id, not by the document ids above.
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
