// Store-backed internal functions and the evaluation of expressions that may call them.
//
// Besides the built-in functions, ZQL can call internal functions that the embedding core
// supplies: they need the document store while they run, so they are awaited, receive the store
// context of the running request, and may have side effects (which run only through EXECUTE
// FUNCTION). The core fills the process-wide registry once (register_internal_functions);
// conversion resolves names through find_function (built-ins first); the operators evaluate with
// evaluate_expr / AsyncScalarExpr.
//
// Only the outermost node decides whether the asynchronous path is taken: a comparison, an IS
// test or a built-in call whose operands hold a store-backed call awaits those operands; a
// store-backed call awaits its arguments and itself. Everything else goes straight to the direct
// evaluator, which refuses a store-backed call met deeper ("requires asynchronous evaluation").
//
// Evaluation is generic over the store context type Ctx (copied into every call). The expression
// and the document are borrowed and must outlive the awaited task; results may borrow from the
// expression.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/task.h"
#include "types/value/value.h"
#include "zql/expression/analysis.h"
#include "zql_shared/eval_context.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/scalar_expr/eval_value.h"
#include "zql_shared/scalar_expr/functions/func_name.h"
#include "zql_shared/scalar_expr/functions/functions.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::value {
class Item;
}

namespace zelto::zql::async_expression {

using zql_shared::EvalError;
using zql_shared::EvalValue;
using zql_shared::ScalarExpr;
using zql_shared::functions::FuncName;
using EvalResult = std::expected<EvalValue, EvalError>;
using SharedEvalContext = std::shared_ptr<const zql_shared::EvalContext>;

// A store-backed function for the store context type Ctx.
template <class Ctx>
class AsyncScalarFunction {
 public:
  virtual ~AsyncScalarFunction() = default;
  // `args` are owned values (or MISSING).
  virtual runtime::Task<EvalResult> eval(std::vector<EvalValue> args, Ctx store_context) const = 0;
  virtual std::int32_t min_args() const = 0;
  virtual std::int32_t max_args() const = 0;
  virtual bool deterministic() const = 0;
  virtual bool allows_index_scan_on_args() const = 0;
  // False for a function with side effects.
  virtual bool is_read_only() const = 0;
};

// Function name -> function.
template <class Ctx>
using FunctionDictionary = std::unordered_map<std::string, std::unique_ptr<AsyncScalarFunction<Ctx>>>;

namespace detail {

// The registry's dictionary with its store context type erased; asked for its concrete type
// with dynamic_cast, so a registry built for one context type is never used with another.
struct AnyDictionary {
  virtual ~AnyDictionary() = default;
};
template <class Ctx>
struct TypedDictionary final : AnyDictionary {
  explicit TypedDictionary(FunctionDictionary<Ctx> f) : functions(std::move(f)) {}
  FunctionDictionary<Ctx> functions;
};

std::string lowercase(std::string_view name);

// The direct evaluation of `expr` on the document.
using Document = std::variant<std::monostate, const value::Item*, const types::Value::Object*>;
EvalResult evaluate_direct(const ScalarExpr& expr, const Document& doc, const SharedEvalContext& ctx);

EvalError side_effects_error(const FuncName& f);
EvalError incompatible_context_error();

}  // namespace detail

// The registry of internal functions: the type-erased dictionary and, per lower-case name, its
// FuncName read from the function's properties.
struct InternalFunctionRegistry {
  std::unique_ptr<detail::AnyDictionary> functions;
  std::unordered_map<std::string, FuncName> names;
};

// The process-wide, set-once cell of the registry: empty until the first offer, then never
// changed; readers see only a completely built registry.
struct InternalScalarFunctionsCell {
  // Null while empty.
  const InternalFunctionRegistry* get() const noexcept;
  // Sets the cell when it is empty (true); otherwise leaves the cell and `offered` as they are.
  bool offer(std::unique_ptr<InternalFunctionRegistry>& offered) const;
};
inline constexpr InternalScalarFunctionsCell INTERNAL_SCALAR_FUNCTIONS{};

// The documents an expression is evaluated against: none, a row, or a plain object.
inline detail::Document no_document() { return std::monostate{}; }
inline detail::Document document_of(const value::Item& item) { return &item; }
inline detail::Document document_of(const types::Value::Object& object) { return &object; }

// Fills the process-wide registry with `functions` (names lower-cased; of two names equal but
// for case one survives). Nothing when this call set it; otherwise the registry stays as it was
// and the dictionary, names lower-cased, is handed back.
template <class Ctx>
std::optional<FunctionDictionary<Ctx>> register_internal_functions(FunctionDictionary<Ctx> functions) {
  FunctionDictionary<Ctx> lowered;
  for (auto& [name, f] : functions) lowered.insert_or_assign(detail::lowercase(name), std::move(f));
  auto reg = std::make_unique<InternalFunctionRegistry>();
  for (const auto& [name, f] : lowered) {
    reg->names.emplace(name, FuncName{name, f->min_args(), f->max_args(), f->deterministic(),
                                      f->allows_index_scan_on_args(), f->is_read_only()});
  }
  auto typed = std::make_unique<detail::TypedDictionary<Ctx>>(std::move(lowered));
  auto* box = typed.get();
  reg->functions = std::move(typed);
  if (INTERNAL_SCALAR_FUNCTIONS.offer(reg)) return std::nullopt;
  return std::move(box->functions);
}

// The function called `name` (any case): a built-in (is_internal false) before a registered
// internal function (is_internal true); nothing when neither has it.
std::optional<std::pair<FuncName, bool>> find_function(std::string_view name, bool include_operators);

// Whether a store-backed function is called anywhere in `expr`.
inline bool contains_async_function(const ScalarExpr& expr) { return expression::contains_async_function(expr); }

// Calls the registered function `f` with owned argument values. A function with side effects
// runs only when `side_effects_allowed`.
template <class Ctx>
runtime::Task<EvalResult> eval_internal_function(std::vector<EvalValue> args, Ctx store_context, const FuncName& f,
                                                 bool side_effects_allowed) {
  if (!side_effects_allowed && !f.is_read_only) co_return std::unexpected(detail::side_effects_error(f));
  const InternalFunctionRegistry* reg = INTERNAL_SCALAR_FUNCTIONS.get();
  if (reg == nullptr) co_return std::unexpected(EvalError::internal_func_not_found(f.name));
  const auto* dict = dynamic_cast<const detail::TypedDictionary<Ctx>*>(reg->functions.get());
  if (dict == nullptr) co_return std::unexpected(detail::incompatible_context_error());
  auto it = dict->functions.find(f.name);
  if (it == dict->functions.end()) co_return std::unexpected(EvalError::internal_func_not_found(f.name));
  co_return co_await it->second->eval(std::move(args), std::move(store_context));
}

template <class Ctx>
runtime::Task<EvalResult> evaluate_expr(Ctx store_context, const ScalarExpr& expr, detail::Document doc,
                                        SharedEvalContext ctx);

// Evaluates the arguments one after another; the first error stops the evaluation.
template <class Ctx>
runtime::Task<std::expected<std::vector<EvalValue>, EvalError>> evaluate_args(std::span<const ScalarExpr> args,
                                                                              Ctx store_context, detail::Document doc,
                                                                              SharedEvalContext ctx) {
  std::vector<EvalValue> values;
  values.reserve(args.size());
  for (const ScalarExpr& a : args) {
    auto v = co_await evaluate_expr<Ctx>(store_context, a, doc, ctx);
    if (!v) co_return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  co_return values;
}

namespace detail {
inline std::vector<EvalValue> owned(std::vector<EvalValue> values) {
  for (auto& v : values) {
    if (v.is_borrowed()) v = v.to_owned();
  }
  return values;
}
}  // namespace detail

template <class Ctx>
runtime::Task<EvalResult> evaluate_expr(Ctx store_context, const ScalarExpr& expr, detail::Document doc,
                                        SharedEvalContext ctx) {
  using SE = ScalarExpr;
  const auto apply = [&](const FuncName& f, std::vector<EvalValue> values) -> EvalResult {
    return zql_shared::functions::eval_function(f, std::move(values), ctx.get(), false);
  };
  if (const auto* c = expr.get_if<SE::Comparison>();
      c != nullptr && (contains_async_function(*c->lhs) || contains_async_function(*c->rhs))) {
    auto l = co_await evaluate_expr<Ctx>(store_context, *c->lhs, doc, ctx);
    if (!l) co_return std::unexpected(std::move(l.error()));
    auto r = co_await evaluate_expr<Ctx>(store_context, *c->rhs, doc, ctx);
    if (!r) co_return std::unexpected(std::move(r.error()));
    std::vector<EvalValue> values;
    values.push_back(std::move(*l));
    values.push_back(std::move(*r));
    co_return apply(c->func_name, std::move(values));
  }
  if (const auto* is = expr.get_if<SE::Is>(); is != nullptr && contains_async_function(*is->expr)) {
    auto v = co_await evaluate_expr<Ctx>(store_context, *is->expr, doc, ctx);
    if (!v) co_return std::unexpected(std::move(v.error()));
    std::vector<EvalValue> values;
    values.push_back(std::move(*v));
    co_return apply(is->func_name, std::move(values));
  }
  if (const auto* f = expr.get_if<SE::Function>()) {
    bool any = false;
    for (const auto& a : f->args) any = any || contains_async_function(a);
    if (any) {
      auto values = co_await evaluate_args<Ctx>(f->args, store_context, doc, ctx);
      if (!values) co_return std::unexpected(std::move(values.error()));
      co_return apply(f->func_name, std::move(*values));
    }
  }
  if (const auto* f = expr.get_if<SE::AsyncFunction>()) {
    auto values = co_await evaluate_args<Ctx>(f->args, store_context, doc, ctx);
    if (!values) co_return std::unexpected(std::move(values.error()));
    co_return co_await eval_internal_function<Ctx>(detail::owned(std::move(*values)), std::move(store_context),
                                                   f->func_name, false);
  }
  co_return detail::evaluate_direct(expr, doc, ctx);
}

// How plans hold filters, projections, sort keys and EXECUTE FUNCTION calls.
struct AsyncScalarExpr {
  ScalarExpr expr;

  // True only for a successful Bool true; every error is false.
  template <class Ctx>
  static runtime::Task<bool> is_truthy(Ctx store_context, const ScalarExpr& expr, detail::Document doc,
                                       SharedEvalContext ctx) {
    auto r = co_await evaluate_expr<Ctx>(std::move(store_context), expr, doc, std::move(ctx));
    if (!r) co_return false;
    const types::Value* v = r->get();
    co_return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
  }

  // EXECUTE FUNCTION, without a document: the only place where functions with side effects run.
  template <class Ctx>
  static runtime::Task<EvalResult> execute_function(Ctx store_context, const ScalarExpr& expr, SharedEvalContext ctx) {
    const auto* f = expr.get_if<ScalarExpr::AsyncFunction>();
    if (f == nullptr) co_return co_await evaluate_expr<Ctx>(std::move(store_context), expr, no_document(), ctx);
    std::vector<EvalValue> values;
    values.reserve(f->args.size());
    for (const ScalarExpr& a : f->args) {
      auto v = co_await evaluate_expr<Ctx>(store_context, a, no_document(), ctx);
      if (!v) co_return std::unexpected(std::move(v.error()));
      values.push_back(std::move(*v));
    }
    co_return co_await eval_internal_function<Ctx>(detail::owned(std::move(values)), std::move(store_context),
                                                   f->func_name, true);
  }

  // The expression's ZQL text.
  std::string to_string() const { return expr.to_string(); }

  friend bool operator==(const AsyncScalarExpr&, const AsyncScalarExpr&) = default;
};

}  // namespace zelto::zql::async_expression
