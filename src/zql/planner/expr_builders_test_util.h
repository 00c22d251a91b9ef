// Compiled expressions for planner tests, shaped as the converter builds them: `c._id` reads
// the id of the source c, `c.x` its field x.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/value/value.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::planner::test_exprs {

using zql_shared::PathStep;
using SE = zql_shared::ScalarExpr;

// Takes an alias, which may be empty: id("") is the unqualified `_id`, and that does not match the
// alias c.
inline SE id(std::string alias) { return SE::GetDocumentId{std::move(alias)}; }
// Each name becomes one field step, so fld("c", {"a", "b"}) is `c.a.b`. An empty list leaves the
// path empty, which doc() relies on, and an empty collection makes the path unqualified.
inline SE fld(std::string collection, std::vector<std::string> names) {
  zql_shared::CrdtPath path;
  for (auto& n : names) path.push_back({std::move(n), std::nullopt});
  return SE::MaterializeCrdt{std::move(collection), std::move(path), {}, zql_shared::OnUnknownType::LatestVariant};
}
// The whole document of a source.
inline SE doc(std::string collection) { return fld(std::move(collection), {}); }
inline SE s(const char* text) { return SE::literal(types::Value::string(text)); }
// The parameter is unsigned, so a negative argument would wrap to a huge value.
inline SE num(std::uint64_t n) { return SE::literal(types::Value::u64(n)); }
inline SE boolean(bool b) { return SE::literal(types::Value(b)); }
inline SE cmp(std::string_view op, SE l, SE r) { return SE::comparison(op, std::move(l), std::move(r)); }
inline SE eq(SE l, SE r) { return cmp("=", std::move(l), std::move(r)); }
inline SE gt(SE l, SE r) { return cmp(">", std::move(l), std::move(r)); }
inline SE all(std::vector<SE> list) { return SE::And{std::move(list)}; }
inline SE any(std::vector<SE> list) { return SE::Or{std::move(list)}; }
// One expression per element, unlike in_array(), which takes a single expression for the whole
// array; the id analysis handles the two nodes by different rules.
inline SE in(SE e, std::vector<SE> list) { return SE::In{std::move(e), std::move(list)}; }
inline SE in_array(SE e, SE array) { return SE::InExpr(std::move(e), std::move(array)); }
inline SE array(std::vector<SE> list) { return SE::DynamicArrayLiteral{std::move(list)}; }
// The name must be one that FuncName::try_from accepts, since its result is dereferenced directly.
inline SE fn(std::string_view name, std::vector<SE> args) {
  return SE::Function{*SE::FuncName::try_from(name), std::move(args)};
}
// A base that is itself a path gives nested ValuePath nodes; the steps are not merged.
inline SE path(SE base, std::vector<PathStep> steps) { return SE::ValuePath{std::move(base), std::move(steps)}; }
// A variable of an enclosing search or transform.
inline SE var(std::string name) { return SE::BindingRef{"", std::move(name)}; }

}  // namespace zelto::zql::planner::test_exprs
