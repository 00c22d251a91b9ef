/*
 * Builds a shared const filter node around one condition and renders the condition as expression
 * text, followed by what add_stats contributes for the node's id.
 */
#include "zql/plan/relational/filter.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_filter(std::uint64_t id, zql_shared::ScalarExpr condition) {
  return PlanOperator(std::make_shared<const filter::FilterOperator>(filter::FilterOperator{id, std::move(condition)}));
}

Value::Object filter::FilterOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("filter");
  o.emplace("condition", render::expr_text(condition));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
