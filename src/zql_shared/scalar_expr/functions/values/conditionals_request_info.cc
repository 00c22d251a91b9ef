/*
 * Builds the request_info object from the evaluation context's three accessors. The context
 * pointer is tested before the first access, so a call evaluated without a request gives MISSING
 * instead of an error.
 */
#include "zql_shared/eval_context.h"
#include "zql_shared/scalar_expr/functions/values/conditionals.h"

namespace zelto::zql_shared::functions {

using types::Value;

EvalResult RequestInfo::eval(std::vector<EvalValue>, const EvalContext* ctx) const {
  if (!ctx) return EvalValue::missing();
  // Members in ascending key order, as the object keeps them.
  types::ValueMembers members;
  members.reserve(3);
  members.emplace_back("app_id", Value(ctx->app_id()));
  members.emplace_back("request_id", Value(ctx->request_id()));
  members.emplace_back("start_time", Value(ctx->start_time()));
  return EvalValue(Value(types::object_from_members(std::move(members))));
}

}  // namespace zelto::zql_shared::functions
