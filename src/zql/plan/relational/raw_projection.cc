/*
 * Builds the node that projects one bare expression, without an alias, and renders that expression
 * as text; unlike the projection of named columns, it has no list of items.
 */
#include "zql/plan/relational/raw_projection.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_raw_projection(std::uint64_t id, zql_shared::ScalarExpr expression) {
  return PlanOperator(std::make_shared<const raw_projection::RawProjectionOperator>(
      raw_projection::RawProjectionOperator{id, std::move(expression)}));
}

Value::Object raw_projection::RawProjectionOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("rawProjection");
  o.emplace("expression", render::expr_text(expression));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
