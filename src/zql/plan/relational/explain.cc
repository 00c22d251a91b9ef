/*
 * Wraps the plan of an explained statement and renders that plan in its own place.
 */
#include "zql/plan/relational/explain.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_explain(std::uint64_t id, PlanOperator plan) {
  return PlanOperator(std::make_shared<const explain::ExplainOperator>(explain::ExplainOperator{id, std::move(plan)}));
}

Value::Object explain::ExplainOperator::to_value_object(const RunStatistics*) const {
  // For EXPLAIN of EXPLAIN of a filter, inner starts at the second explain node and one step
  // reaches the filter.
  const PlanOperator* inner = &plan;
  while (const auto* e = inner->get_if<explain::ExplainOperator>()) inner = &e->plan;
  return inner->to_value_object(nullptr);
}

}  // namespace zelto::zql::plan
