// The value of an expression while it is evaluated: MISSING (an absent path or member, which
// ZQL tells apart from NULL), an owned Value, or a Value borrowed from something that outlives
// the evaluation (a literal of the expression tree, a member of the evaluated document). Literals
// and document values are handed on by reference so that evaluating them copies nothing.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "types/value/value.h"

namespace zelto::zql_shared {

class EvalValue {
 public:
  EvalValue() = default;  // MISSING
  EvalValue(types::Value v) : v_(std::in_place_index<1>, std::move(v)) {}
  EvalValue(types::EvalValue<types::Value> v) {
    if (auto* p = v.get()) v_.emplace<1>(std::move(*p));
  }
  static EvalValue missing() { return {}; }
  // `v` must outlive every use of the result.
  static EvalValue borrowed(const types::Value& v) {
    EvalValue e;
    e.v_.emplace<2>(&v);
    return e;
  }

  bool is_missing() const noexcept { return v_.index() == 0; }
  bool is_borrowed() const noexcept { return v_.index() == 2; }
  // The value seen through a borrow; null for MISSING.
  const types::Value* get() const noexcept {
    switch (v_.index()) {
      case 1: return &std::get<1>(v_);
      case 2: return std::get<2>(v_);
      default: return nullptr;
    }
  }
  bool is_null() const noexcept {
    const types::Value* v = get();
    return v != nullptr && v->is_null();
  }
  // An owned copy: a borrowed value is copied deeply; MISSING stays MISSING.
  EvalValue to_owned() const {
    if (const types::Value* v = get()) return EvalValue(*v);
    return {};
  }
  // The value model's form (owned).
  types::EvalValue<types::Value> into_eval_value() && {
    if (v_.index() == 1) return types::EvalValue<types::Value>(std::move(std::get<1>(v_)));
    if (v_.index() == 2) return types::EvalValue<types::Value>(*std::get<2>(v_));
    return {};
  }

  // "MISSING" or the value's debug text.
  std::string debug_string() const { return is_missing() ? std::string("MISSING") : get()->debug_string(); }

  // By content: owned and borrowed values compare alike.
  friend bool operator==(const EvalValue& a, const EvalValue& b) noexcept {
    const types::Value* x = a.get();
    const types::Value* y = b.get();
    if (!x || !y) return x == y;
    return *x == *y;
  }

 private:
  std::variant<std::monostate, types::Value, const types::Value*> v_;
};

// "[" the debug texts joined by ", " "]".
inline std::string debug_string(const std::vector<EvalValue>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i].debug_string();
  }
  out += "]";
  return out;
}

}  // namespace zelto::zql_shared
