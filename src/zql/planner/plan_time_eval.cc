/*
 * Evaluates an expression against a blank document and folds an evaluation error and MISSING into
 * the same empty result, so a caller cannot tell them apart.
 */
#include "zql/planner/plan_time_eval.h"

#include <utility>

#include "zql_shared/eval_document.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/eval_visitor.h"

namespace zelto::zql::planner {

std::optional<types::Value> evaluate_without_document(const zql_shared::ScalarExpr& expr, bool deterministic_only) {
  const zql_shared::BlankEvalDocument blank;
  zql_shared::EvalVisitor<zql_shared::EvalError, zql_shared::BlankEvalDocument> visitor(blank, nullptr,
                                                                                          deterministic_only);
  if (!visitor.visit(expr)) return std::nullopt;
  // The result waits on the visitor's stack only after a successful visit. MISSING must be ruled
  // out before the dereference below, as it carries no value.
  types::EvalValue<types::Value> v = visitor.pop();
  if (v.is_missing()) return std::nullopt;
  return std::move(*v.get());
}

}  // namespace zelto::zql::planner
