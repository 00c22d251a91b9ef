// Evaluation at planning time: no document and no bindings, so an expression that reads the
// document fails. What fails is simply not used; nothing here is reported.
#pragma once

#include <optional>

#include "types/value/value.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::planner {

// The value of `expr`, with only deterministic functions when asked; nothing when the evaluation
// fails or gives MISSING.
std::optional<types::Value> evaluate_without_document(const zql_shared::ScalarExpr& expr, bool deterministic_only);

}  // namespace zelto::zql::planner
