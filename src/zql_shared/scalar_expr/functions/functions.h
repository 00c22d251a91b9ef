// The built-in function library: the interface every function and operator implements, the two
// process-wide registries (function names, operator keys) and the call entry of the evaluator.
//
// Function objects carry no state: one shared object per function, aliases map to the same
// object. The registries are built once, on first lookup, and only read afterwards.
#pragma once

#include <climits>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/value/value.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/scalar_expr/eval_value.h"
#include "zql_shared/scalar_expr/functions/func_name.h"

namespace zelto::zql_shared {
class EvalContext;
}

namespace zelto::zql_shared::functions {

using EvalResult = std::expected<EvalValue, EvalError>;

class ScalarFunction {
 public:
  virtual ~ScalarFunction() = default;
  // Evaluates the function on owned arguments; `ctx` (optional) holds the request's caches.
  // Callers pass an argument count within min_args()..max_args().
  virtual EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const = 0;
  // eval() on the two arguments `a` and `b`. The comparisons, which a filter calls for every
  // row, answer without building the argument list; any other function gets the list.
  virtual EvalResult eval_pair(EvalValue a, EvalValue b, const EvalContext* ctx) const;
  virtual std::int32_t min_args() const { return 0; }
  virtual std::int32_t max_args() const { return INT32_MAX; }
  // Whether the result depends on the arguments alone.
  virtual bool deterministic() const { return true; }
  // Whether a predicate over the arguments may be answered from an index (which has no entry for
  // a document lacking the path): no for functions that turn a MISSING argument into a value.
  virtual bool allows_index_scan_on_args() const { return true; }
};

// A registry entry: a key and the function object behind it.
struct FunctionEntry {
  std::string_view name;
  const ScalarFunction* function;
};

// The function registered under `name` exactly as given (no case folding); the operator keys are
// searched too when `include_operators` is set. Null when absent.
const ScalarFunction* find_function(std::string_view name, bool include_operators);

// Calls the function `func_name` names (operators included): InternalFuncNotFound when there is
// none; InconsistentFunctionNotPermitted when `deterministic_only` is set and the function is not
// deterministic; otherwise its result.
EvalResult eval_function(const FuncName& func_name, std::vector<EvalValue> args, const EvalContext* ctx,
                         bool deterministic_only);
// eval_function() on the two arguments `a` and `b` (through ScalarFunction::eval_pair).
EvalResult eval_function(const FuncName& func_name, EvalValue a, EvalValue b, const EvalContext* ctx,
                         bool deterministic_only);

// The truth value of AND, OR and NOT: a Bool gives its value, NULL gives nothing (NULL), any
// other kind fails with WrongArguments for "Implicit bool cast". MISSING is the caller's concern.
std::expected<std::optional<bool>, EvalError> implicit_cast_to_bool(const types::Value& v);

// The keys of the operator registry, in the order it is built.
std::span<const FunctionEntry> operator_functions();
// The entries of the function-name registry (aliases included).
std::span<const FunctionEntry> scalar_functions();

// Appends the shortest digits that read back as `x`, written in plain notation (no exponent;
// "NaN", "inf" and "-inf" for the non-finite values): how functions turn a float into text.
void append_plain_double(std::string& out, double x);

}  // namespace zelto::zql_shared::functions
