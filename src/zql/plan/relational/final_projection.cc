/*
 * Builds the node that ends a SELECT and renders it by operator name.
 */
#include "zql/plan/relational/final_projection.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_final_projection(std::uint64_t id, std::optional<std::string> part) {
  return PlanOperator(std::make_shared<const final_projection::FinalProjectionOperator>(
      final_projection::FinalProjectionOperator{id, std::move(part)}));
}

// The part is not rendered, so nodes that emit different parts look alike apart from what
// add_stats contributes.
Value::Object final_projection::FinalProjectionOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("finalProjection");
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
