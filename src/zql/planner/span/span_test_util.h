// Small builders of compiled predicates for the span tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "types/value/value.h"
#include "zql/access/planned_span.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::planner::span::testing {

using types::Value;
using zql_shared::ScalarExpr;
using SE = ScalarExpr;

inline SE lit(Value v) { return SE::literal(std::move(v)); }
inline SE num(std::int64_t n) { return lit(Value(n)); }
inline SE str(std::string s) { return lit(Value(std::move(s))); }
inline SE null() { return lit(Value::null()); }
// A default-constructed expression, unlike null(), which is a literal, so the two reach the code
// under test as different expressions.
inline SE missing() { return SE(); }
inline SE boolean(bool b) { return lit(Value(b)); }

// An unqualified field of the scanned document.
inline SE fld(std::vector<std::string> names) { return SE::field(std::move(names)); }
// The name becomes a single path step: fld("a.b") is one field called "a.b", not b inside a.
// Spelling out the vector type selects the path overload above, since a bare braced list could
// also match this overload.
inline SE fld(std::string name) { return fld(std::vector<std::string>{std::move(name)}); }
// A field of the collection under `alias`.
inline SE qfld(std::string alias, std::string name) {
  SE::MaterializeCrdt m{std::move(alias), {{std::move(name), std::nullopt}}, {}, zql_shared::OnUnknownType::LatestVariant};
  return SE(std::move(m));
}
// e[i]
inline SE at(SE e, std::int64_t i) {
  // The index is itself an expression, so the number is wrapped as a literal: at(fld("a"), 0) is
  // a[0].
  return SE(SE::ValuePath{std::move(e), {zql_shared::PathStep::index(num(i))}});
}

inline SE cmp(std::string_view op, SE l, SE r) { return SE::comparison(op, std::move(l), std::move(r)); }
inline SE and_(std::vector<SE> l) { return SE(SE::And{std::move(l)}); }
inline SE or_(std::vector<SE> l) { return SE(SE::Or{std::move(l)}); }
inline SE not_(SE e) { return SE(SE::Not{std::move(e)}); }
inline SE in_(SE e, std::vector<SE> list) { return SE(SE::In{std::move(e), std::move(list)}); }
// The right side is one array literal inside an InExpr, where in_ keeps a list of separate
// expressions in an In, so a test can cover both shapes.
inline SE in_array(SE e, Value::Array a) { return SE(SE::InExpr(std::move(e), lit(Value(std::move(a))))); }
inline SE between(SE e, SE l, SE h) { return SE(SE::Between{std::move(e), std::move(l), std::move(h)}); }
inline SE is_null(SE e) { return SE(SE::IsNull{std::move(e)}); }
inline SE is_not_null(SE e) { return SE(SE::IsNotNull{std::move(e)}); }
inline SE is_missing(SE e) { return SE(SE::IsMissing{std::move(e)}); }
inline SE is_not_missing(SE e) { return SE(SE::IsNotMissing{std::move(e)}); }
inline SE like(SE e, SE pattern, bool ilike = false, bool similar = false, std::optional<SE> escape = std::nullopt) {
  SE::Like l{std::move(e), std::move(pattern), std::nullopt, boolean(ilike), boolean(similar)};
  if (escape) l.escape_char = std::move(*escape);
  return SE(std::move(l));
}
inline SE call(std::string_view name, std::vector<SE> args) {
  auto f = zql_shared::functions::FuncName::try_from(name);
  return SE(SE::Function{*f, std::move(args)});
}

inline access::SpanBound inc(SE e) { return access::SpanBound::included(std::move(e)); }
inline access::SpanBound exc(SE e) { return access::SpanBound::excluded(std::move(e)); }
inline access::SpanBound unb() { return access::SpanBound::unbounded(); }

// [1, 5), (-inf, b.y], ...
inline std::string show(const access::PlannedSpan& s) {
  // The unbounded test comes first, so a value is printed only for a bounded side. The parentheses
  // around the bracket choice matter: without them "+" would bind to "(" alone, and an included 1
  // would print as "[" with no value.
  std::string out = s.low.is_unbounded() ? "(-inf" : (s.low.kind == access::SpanBound::Kind::Included ? "[" : "(") + s.low.value.to_string();
  out += ", ";
  out += s.high.is_unbounded() ? "+inf)"
                               : s.high.value.to_string() + (s.high.kind == access::SpanBound::Kind::Included ? "]" : ")");
  return out;
}
// Prints "none" where no span was built, which differs from a span open on both sides, "(-inf,
// +inf)".
inline std::string show(const std::optional<access::PlannedSpan>& s) { return s ? show(*s) : "none"; }

}  // namespace zelto::zql::planner::span::testing
