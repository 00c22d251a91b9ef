/*
 * Answers what kind of value an argument holds. The is-tests run through one helper, which hands
 * MISSING and NULL on instead of answering FALSE, while the two name functions answer a string
 * even for an absent value. The JSON variant falls back on the general name table and differs from
 * it for numbers and for an absent value.
 */
#include <string_view>

#include "zql_shared/scalar_expr/functions/values/conditionals.h"

namespace zelto::zql_shared::functions {

using types::Value;
using types::ValueKind;

namespace {

// MISSING and NULL pass through; otherwise whether `test` holds.
EvalResult kind_test(const EvalValue& arg, bool (Value::*test)() const noexcept) {
  const Value* v = arg.get();
  if (!v) return EvalValue::missing();
  if (v->is_null()) return EvalValue(Value::null());
  return EvalValue(Value((v->*test)()));
}

std::string_view type_name(ValueKind k) {
  switch (k) {
    case ValueKind::Object: return "object";
    case ValueKind::Array: return "array";
    case ValueKind::U64:
    // Both integer kinds share one name, so 5 held as U64 and -5 held as I64 both answer
    // "integer".
    case ValueKind::I64: return "integer";
    case ValueKind::F64: return "float";
    case ValueKind::Bool: return "boolean";
    case ValueKind::String: return "string";
    case ValueKind::Binary: return "binary";
    case ValueKind::Null: return "null";
  }
  return "null";
}

std::string_view json_type_name(ValueKind k) {
  switch (k) {
    case ValueKind::U64:
    case ValueKind::I64:
    case ValueKind::F64: return "number";
    default: return type_name(k);
  }
}

}  // namespace

EvalResult IsNumber::eval(std::vector<EvalValue> args, const EvalContext*) const {
  return kind_test(args[0], &Value::is_number);
}

EvalResult IsString::eval(std::vector<EvalValue> args, const EvalContext*) const {
  return kind_test(args[0], &Value::is_string);
}

EvalResult IsBoolean::eval(std::vector<EvalValue> args, const EvalContext*) const {
  return kind_test(args[0], &Value::is_bool);
}

EvalResult Type::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const Value* v = args[0].get();
  return EvalValue(Value(v ? type_name(v->kind()) : std::string_view("missing")));
}

EvalResult JsonType::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const Value* v = args[0].get();
  // An absent value answers "null" here, while Type answers "missing" for the same input.
  return EvalValue(Value(v ? json_type_name(v->kind()) : std::string_view("null")));
}

}  // namespace zelto::zql_shared::functions
