#include "types/value/value_json.h"
#include "zql_shared/scalar_expr/functions/values/conditionals.h"

namespace zelto::zql_shared::functions {

using types::Value;

// The value writer has no failure of its own (a non-finite float becomes null), so the
// ParsingError that a failed write would give cannot arise here.
EvalResult ToJson::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const Value* v = args[0].get();
  if (!v) return EvalValue::missing();
  return EvalValue(Value(types::to_json_string(*v)));
}

EvalResult FromJson::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const Value* v = args[0].get();
  if (!v) return EvalValue::missing();
  if (v->is_null()) return EvalValue(Value::null());
  const std::string* text = v->if_string();
  if (!text) return std::unexpected(EvalError::wrong_arguments("deserialize_json", debug_string(args)));
  auto parsed = Value::from_json_str(*text);
  if (!parsed) return std::unexpected(EvalError::parsing_error("deserialize_json", "json", parsed.error().message));
  return EvalValue(std::move(*parsed));
}

}  // namespace zelto::zql_shared::functions
