/*
 * Holds the parts that do not depend on the store context type: the process-wide registry pointer,
 * the hand-off to the direct evaluator, two errors and name resolution. A registry is published
 * through offer and read through get; find_function consults it when no built-in answers, so an
 * internal name resolves only after registration.
 */
#include "zql/expression/async_expression.h"

#include "configuration/lowercase.h"
#include "zql/value/item.h"

namespace zelto::zql::async_expression {

namespace {
// Set once and never freed: instances built later in the process use the first registration.
std::atomic<const InternalFunctionRegistry*> g_registry{nullptr};
}  // namespace

// The acquire load pairs with the exchange in offer, so a reader that sees a non-null pointer also
// sees the finished maps behind it.
const InternalFunctionRegistry* InternalScalarFunctionsCell::get() const noexcept {
  return g_registry.load(std::memory_order_acquire);
}

bool InternalScalarFunctionsCell::offer(std::unique_ptr<InternalFunctionRegistry>& offered) const {
  const InternalFunctionRegistry* expected = nullptr;
  // Of several concurrent offers one finds null and wins. Ownership is released only after that:
  // on failure the caller keeps `offered`, from which register_internal_functions moves the
  // dictionary back out.
  if (!g_registry.compare_exchange_strong(expected, offered.get(), std::memory_order_acq_rel)) return false;
  (void)offered.release();
  return true;
}

namespace detail {

std::string lowercase(std::string_view name) { return configuration::unicode_lowercase(name); }

EvalResult evaluate_direct(const ScalarExpr& expr, const Document& doc, const SharedEvalContext& ctx) {
  if (const auto* item = std::get_if<const value::Item*>(&doc)) return expression::evaluate_expr(expr, **item, ctx);
  if (const auto* object = std::get_if<const types::Value::Object*>(&doc)) {
    return expression::evaluate_expr(expr, **object, ctx);
  }
  // Reached for std::monostate, when there is no document.
  return expression::evaluate_expr(expr, ctx);
}

EvalError side_effects_error(const FuncName& f) {
  return EvalError::internal_execution_error("function '" + f.name +
                                             "' with side effects cannot be evaluated as an expression");
}

EvalError incompatible_context_error() {
  return EvalError::internal_execution_error("async function was invoked with an incompatible store context");
}

}  // namespace detail

std::optional<std::pair<FuncName, bool>> find_function(std::string_view name, bool include_operators) {
  const std::string lower = detail::lowercase(name);
  if (auto builtin = FuncName::lookup(lower, include_operators)) return std::pair(std::move(*builtin), false);
  const InternalFunctionRegistry* reg = INTERNAL_SCALAR_FUNCTIONS.get();
  if (reg == nullptr || reg->names.empty()) return std::nullopt;
  auto it = reg->names.find(lower);
  if (it == reg->names.end()) return std::nullopt;
  return std::pair(it->second, true);
}

}  // namespace zelto::zql::async_expression
