#include "zql/access/planned_span.h"

#include <compare>

#include "zql/expression/analysis.h"

namespace zelto::zql::access {

using zql_shared::ScalarExpr;
using zql_shared::SpanValue;
using Kind = SpanBound::Kind;

namespace {

SpanValue to_span_value(const zql_shared::EvalValue& v) {
  if (const types::Value* x = v.get()) return SpanValue(types::ValueOrd(*x));
  return SpanValue::missing();
}

std::partial_ordering compare(const SpanValue& a, const SpanValue& b) {
  return zql_shared::SpanCompare<SpanValue>{}(a, b);
}

bool evaluable(const SpanBound& b) {
  return !b.is_unbounded() && expression::evaluate_isolated_expr(b.value).has_value();
}

// Every rule below keeps `self` when its condition on the two values holds and `other`
// otherwise; values that cannot be ordered always keep `other`.
enum class Keep { Lt, Le, Gt };

const SpanBound& keep_self_if(Keep when, std::partial_ordering c, const SpanBound& self, const SpanBound& other) {
  if (c == std::partial_ordering::unordered) return other;
  bool hold = false;
  switch (when) {
    case Keep::Lt: hold = c < 0; break;
    case Keep::Le: hold = c <= 0; break;
    case Keep::Gt: hold = c > 0; break;
  }
  return hold ? self : other;
}

// "keep other when x < y, else self" is keep_self_if(not x < y), which for an unordered pair
// must still keep other.
const SpanBound& keep_other_if_lt(std::partial_ordering c, const SpanBound& self, const SpanBound& other) {
  if (c == std::partial_ordering::unordered) return other;
  return c < 0 ? other : self;
}

bool incl(const SpanBound& b) { return b.kind == Kind::Included; }

// Union, lower side: the lower bound wins; at equal values the inclusive one.
SpanBound union_low(const SpanBound& s, const SpanBound& o, std::partial_ordering c) {
  if (!incl(s) && incl(o)) return keep_self_if(Keep::Lt, c, s, o);
  return keep_self_if(Keep::Le, c, s, o);
}

// Union, upper side: the higher bound wins; at equal values the inclusive one.
SpanBound union_high(const SpanBound& s, const SpanBound& o, std::partial_ordering c) {
  if (!incl(s) && incl(o)) return keep_self_if(Keep::Gt, c, s, o);
  return keep_other_if_lt(c, s, o);
}

// Intersection, lower side: the higher bound wins; at equal values the exclusive one.
SpanBound intersect_low(const SpanBound& s, const SpanBound& o, std::partial_ordering c) {
  if (incl(s) && !incl(o)) return keep_self_if(Keep::Gt, c, s, o);
  return keep_other_if_lt(c, s, o);
}

// Intersection, upper side: the lower bound wins; at equal values the exclusive one.
SpanBound intersect_high(const SpanBound& s, const SpanBound& o, std::partial_ordering c) {
  if (incl(s) && !incl(o)) return keep_self_if(Keep::Lt, c, s, o);
  return keep_self_if(Keep::Le, c, s, o);
}

SpanBound union_side(const SpanBound& s, const SpanBound& o, bool low) {
  if (s.is_unbounded() || o.is_unbounded()) return SpanBound::unbounded();
  auto values = eval(s.value, o.value);
  if (!values) return SpanBound::unbounded();
  const auto c = compare(values->first, values->second);
  return low ? union_low(s, o, c) : union_high(s, o, c);
}

SpanBound intersect_side(const SpanBound& s, const SpanBound& o, bool low) {
  if (s.is_unbounded()) return o;
  if (o.is_unbounded()) return s;
  auto values = eval(s.value, o.value);
  if (!values) return pick_evaluatable_bound(s, o);
  const auto c = compare(values->first, values->second);
  return low ? intersect_low(s, o, c) : intersect_high(s, o, c);
}

types::Value bound_object(const SpanBound& b) {
  types::Value::Object o;
  o.emplace("expr", types::Value(b.value.to_string()));
  o.emplace("included", types::Value(b.kind == Kind::Included));
  return types::Value(std::move(o));
}

}  // namespace

std::optional<std::pair<SpanValue, SpanValue>> eval(const ScalarExpr& a, const ScalarExpr& b) {
  auto x = expression::evaluate_isolated_expr(a);
  if (!x) return std::nullopt;
  auto y = expression::evaluate_isolated_expr(b);
  if (!y) return std::nullopt;
  return std::pair{to_span_value(*x), to_span_value(*y)};
}

SpanBound pick_evaluatable_bound(const SpanBound& a, const SpanBound& b) {
  const bool ea = evaluable(a);
  const bool eb = evaluable(b);
  if (ea && !eb) return a;
  if (eb && !ea) return b;
  return SpanBound::unbounded();
}

bool span_bounds_valid_order(const SpanBound& low, const SpanBound& high) {
  if (low.is_unbounded() || high.is_unbounded()) return true;
  if (low.value == high.value) return incl(low) && incl(high);
  auto values = eval(low.value, high.value);
  if (!values) return true;
  const auto c = compare(values->first, values->second);
  if (incl(low) && incl(high)) return c <= 0;
  return c < 0;
}

types::Value PlannedSpan::to_value_object() const {
  types::Value::Object o;
  if (!low.is_unbounded()) o.emplace("low", bound_object(low));
  if (!high.is_unbounded()) o.emplace("high", bound_object(high));
  return types::Value(std::move(o));
}

PlannedSpan PlannedSpan::union_with(const PlannedSpan& other) const {
  return PlannedSpan{union_side(low, other.low, true), union_side(high, other.high, false)};
}

std::optional<PlannedSpan> PlannedSpan::intersect(const PlannedSpan& other) const {
  PlannedSpan out{intersect_side(low, other.low, true), intersect_side(high, other.high, false)};
  if (!span_bounds_valid_order(out.low, out.high)) return std::nullopt;
  return out;
}

}  // namespace zelto::zql::access
