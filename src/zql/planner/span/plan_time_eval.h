// Evaluation and extraction of expressions while a plan is built: there is no document, no row
// and no binding, and only deterministic functions may run, so the answer is the same when the
// scan later runs. Every failure here only widens or drops a span; nothing is reported.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zql_shared/eval_error.h"
#include "zql_shared/scalar_expr/eval_value.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::planner::span {

// The value of `expr` with no document and deterministic functions only; owned (a literal's
// value is copied), MISSING stays MISSING.
std::expected<zql_shared::EvalValue, zql_shared::EvalError> evaluate_isolated_expr(const zql_shared::ScalarExpr& expr);

// True only when `expr` evaluates without a document to the boolean true.
bool is_expr_truthy(const zql_shared::ScalarExpr& expr);

// An extracted expression and whether it reads the named collection's document.
struct Extracted {
  zql_shared::ScalarExpr expr;
  bool references_collection = false;
};

// The copy of a value expression that can be evaluated with only the document of
// `collection_name` and the sources named in `outer_names` (nothing when it reads anything
// else, or calls a store-backed function). With `outer_names` absent, the references to the
// collection lose their alias; with it present they keep it. A reference accepted through
// `outer_names` is not flagged as reading the collection.
std::optional<Extracted> extract(const zql_shared::ScalarExpr& expr, std::string_view collection_name,
                                 std::optional<std::span<const std::string>> outer_names);

}  // namespace zelto::zql::planner::span
