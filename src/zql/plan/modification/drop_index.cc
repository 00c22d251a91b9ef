/*
 * Builds the immutable plan node for dropping an index and renders it as an EXPLAIN object.
 */
#include "zql/plan/modification/drop_index.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_drop_index(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                          std::string collection, std::string name, bool fail_if_not_exists) {
  return PlanOperator(std::make_shared<const drop_index::DropIndexOperator>(
      drop_index::DropIndexOperator{id, std::move(descriptor), std::move(datasource), std::move(collection),
                                    std::move(name), fail_if_not_exists}));
}

Value::Object drop_index::DropIndexOperator::to_value_object(const RunStatistics* profile) const {
  // The datasource is held in the record but not written, so drops of the same index name in
  // equally named collections of two datasources look alike apart from statistics.
  auto o = render::node_object("dropIndex");
  o.emplace("collection", Value::string(collection));
  o.emplace("name", Value::string(name));
  o.emplace("fail_if_not_exists", Value(fail_if_not_exists));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
