/*
 * Builds fetch nodes as shared const FetchOperators and renders them with their collection fields
 * and the run's statistics.
 */
#include "zql/plan/scan/fetch.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_fetch(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                     std::string collection, std::string alias) {
  return PlanOperator(std::make_shared<const fetch::FetchOperator>(fetch::FetchOperator{
      id, std::move(descriptor), std::move(datasource), std::move(collection), std::move(alias)}));
}

// The descriptor is held by the node but not shown; only the names identify the collection.
Value::Object fetch::FetchOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("fetch");
  render::add_collection(o, datasource, collection, alias);
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
