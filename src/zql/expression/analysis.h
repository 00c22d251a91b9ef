// Reasoning about compiled predicates before and while they run: cutting out the part of a
// predicate that concerns one collection (filter push-down, join planning, remote scans, id
// lists, index spans), listing the top-level fields a predicate reads, structural tests that
// steer the choice of access path, and direct (non-suspending) evaluation that folds constant
// predicates.
//
// Everything here runs to completion, keeps no state between calls and never changes its input.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "types/value/value.h"
#include "zql_shared/eval_context.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/scalar_expr/eval_value.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::value {
class Item;
}

namespace zelto::zql::expression {

using zql_shared::ScalarExpr;
using EvalResult = std::expected<zql_shared::EvalValue, zql_shared::EvalError>;
using SharedEvalContext = std::shared_ptr<const zql_shared::EvalContext>;

namespace extract_for_collection {

// What survives extraction, and whether it constrains the target collection (not merely
// whether it names it: for an OR it is the conjunction of the terms' flags).
struct Extracted {
  ScalarExpr expr;
  bool references_collection = false;
};

// The part of `expr` that can be evaluated with only `collection_name` and the sources named
// in `outer_names`; nothing when no such part exists. A reference to `collection_name` loses
// its collection qualifier unless `outer_names` is given. With `restricting_only`, AND terms
// that do not constrain the collection are dropped and OR terms that are known false fold away.
// `bound_names` (variables of an enclosing search or transform) is for the recursion; callers
// pass none.
std::optional<Extracted> extract(const ScalarExpr& expr, std::optional<std::string_view> collection_name,
                                 std::optional<std::span<const std::string>> outer_names, bool restricting_only,
                                 std::optional<std::span<const std::string>> bound_names = std::nullopt);

}  // namespace extract_for_collection

// Top-level field name -> the CRDT type annotation of that field's first path step.
using TopPaths = std::unordered_map<std::string, std::optional<types::CrdtType>>;

namespace extract_top_paths {
// Adds the first step of every document path read by `expr`, in any of its parts, to `paths` (a
// later annotation of the same name replaces an earlier one).
void process(const ScalarExpr& expr, TopPaths& paths);
}  // namespace extract_top_paths

// The fields a predicate reads, and the guard: the AND terms (or the whole predicate) that read
// no document field, which can be tested on the document id alone.
std::pair<TopPaths, std::optional<ScalarExpr>> extract_top_paths_and_id_guard(const ScalarExpr& expr);

// The three look at every part of the expression (zql_shared::for_each_subexpr): CASE arms, the
// conditions and bodies of searches and transforms, array positions, aggregate arguments.
// Whether an OR occurs anywhere (an IN's list is not searched).
bool has_or_terms(const ScalarExpr& expr);
// Whether a whole stored document is read (a document path with no steps; an IN's list is not
// searched).
bool has_whole_doc_ref(const ScalarExpr& expr);
// Whether a store-backed function is called anywhere.
bool contains_async_function(const ScalarExpr& expr);

// ---- Direct evaluation ----
// A result may borrow from `expr` (a literal's value): keep the expression alive while using it.
// Without a document, reading the id or a field fails with InternalNoDocument. With
// deterministic functions only, calling another fails with InconsistentFunctionNotPermitted.

EvalResult evaluate_expr(const ScalarExpr& expr, SharedEvalContext ctx);
EvalResult evaluate_expr(const ScalarExpr& expr, const value::Item& item, SharedEvalContext ctx);
EvalResult evaluate_expr(const ScalarExpr& expr, const types::Value::Object& object, SharedEvalContext ctx);
// No document, no context, deterministic functions only.
EvalResult evaluate_isolated_expr(const ScalarExpr& expr);
EvalResult evaluate_expr_with_deterministic_functions_only(const ScalarExpr& expr, SharedEvalContext ctx);

// True only when the evaluation succeeds with the Bool true.
bool is_true_expr(const ScalarExpr& expr);
bool is_expr_truthy(const ScalarExpr& expr, SharedEvalContext ctx);
bool is_expr_truthy(const ScalarExpr& expr, const value::Item& item, SharedEvalContext ctx);
// True for TRUE, false for any other value (NULL and MISSING included), nothing when the
// evaluation fails.
std::optional<bool> is_expr_true_or_false(const ScalarExpr& expr, SharedEvalContext ctx);

// The expression's ZQL text as a String (EXPLAIN).
types::Value to_value(const ScalarExpr& expr);

}  // namespace zelto::zql::expression
