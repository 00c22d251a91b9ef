/*
 * Builds the plan node for a function call statement and renders it for EXPLAIN with its arguments
 * as text.
 */
#include "zql/plan/modification/execute_function.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_execute_function(std::uint64_t id, zql_shared::ast::Ident function,
                                                std::vector<zql_shared::CompiledExpr> args) {
  return PlanOperator(std::make_shared<const execute_function::ExecuteFunctionOperator>(
      execute_function::ExecuteFunctionOperator{id, std::move(function), std::move(args)}));
}

Value::Object execute_function::ExecuteFunctionOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("executeFunction");
  // Takes the bare name out of the identifier; the quote style stays in the record and does not
  // reach the output.
  o.emplace("function", Value::string(function.value));
  Value::Array arg_texts;
  arg_texts.reserve(args.size());
  // One text per argument, in call order; a call without arguments still gives an empty "args"
  // array.
  for (const auto& a : args) arg_texts.push_back(render::expr_text(a.expr()));
  o.emplace("args", Value::array(std::move(arg_texts)));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
