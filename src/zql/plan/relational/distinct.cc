/*
 * Builds the DISTINCT node, whose whole state is its id, and renders it as the operator name plus
 * what add_stats contributes.
 */
#include "zql/plan/relational/distinct.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_distinct(std::uint64_t id) {
  return PlanOperator(std::make_shared<const distinct::DistinctOperator>(distinct::DistinctOperator{id}));
}

Value::Object distinct::DistinctOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("distinct");
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
