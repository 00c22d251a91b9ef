/*
 * Builds the nested-loop join node, which owns its inner plan, and renders both as one nested
 * object.
 */
#include "zql/plan/relational/nl_join.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_nl_join(std::uint64_t id, bool outer, PlanOperator inner,
                                       std::optional<zql_shared::ScalarExpr> condition) {
  return PlanOperator(std::make_shared<const nl_join::NlJoinOperator>(
      nl_join::NlJoinOperator{id, outer, std::move(inner), std::move(condition)}));
}

Value::Object nl_join::NlJoinOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("nlJoin");
  if (outer) o.emplace("outer", Value(true));
  // A condition that is_true_expr accepts is left out just like an absent one. The presence test
  // comes first because the next operand dereferences the optional.
  if (condition && !expression::is_true_expr(*condition)) o.emplace("condition", render::expr_text(*condition));
  o.emplace("inner", Value::object(inner.to_value_object(profile)));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
