#include "zql_shared/eval_visitor.h"

#include <cmath>

namespace zelto::zql_shared::eval_detail {

using types::Value;

std::optional<std::size_t> array_position(const EvalValue& index) noexcept {
  const Value* v = index.get();
  if (!v) return std::nullopt;
  if (const auto* u = v->if_u64()) return static_cast<std::size_t>(*u);
  if (const auto* i = v->if_i64()) {
    if (*i < 0) return std::nullopt;
    return static_cast<std::size_t>(*i);
  }
  if (const auto* f = v->if_f64()) {
    // NaN fails every comparison; positions at or above 2^64 exist in no array and do not
    // convert.
    if (!(*f >= 0.0) || *f >= 18446744073709551616.0 || std::trunc(*f) != *f) return std::nullopt;
    return static_cast<std::size_t>(*f);
  }
  return std::nullopt;
}

EvalValue object_literal(std::span<EvalValue> pairs) {
  if (pairs.size() % 2 != 0) return EvalValue::missing();
  // Gathered and sorted once (the last of equal keys kept): inserting member by member would
  // move the later members on every insertion.
  types::ValueMembers out;
  out.reserve(pairs.size() / 2);
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const Value* key = pairs[i].get();
    if (!key || key->is_null()) continue;
    const std::string* k = key->if_string();
    if (!k) return EvalValue(Value::null());
    const Value* v = pairs[i + 1].get();
    if (!v) continue;
    out.emplace_back(*k, *v);
  }
  return EvalValue(Value(types::object_from_members(std::move(out))));
}

EvalValue array_literal(std::span<EvalValue> elements) {
  Value::Array out;
  out.reserve(elements.size());
  for (const EvalValue& e : elements) {
    const Value* v = e.get();
    out.push_back(v ? *v : Value::null());
  }
  return EvalValue(Value(std::move(out)));
}

bool case_matches(const EvalValue& when, const Value& operand) noexcept {
  const Value* w = when.get();
  return w != nullptr && *w == operand;
}

const functions::FuncName& between_name() {
  static const functions::FuncName name{.name = "between: "};
  return name;
}

EvalError async_function_error(const functions::FuncName& f) {
  return EvalError::internal_execution_error("function '" + f.name + "' requires asynchronous evaluation");
}

}  // namespace zelto::zql_shared::eval_detail
