// The walk over every part of a compiled expression.
//
// ScalarExpr::get_children lists what the evaluator evaluates before a node, in evaluation
// order; the parts a node evaluates on its own (CASE arms, a search's condition, a transform's
// bodies) and an aggregate's argument are not among them. A question about the whole expression
// (does it call a store-backed function, read the row, hold a parameter?) walks them all here.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql_shared {

// Calls `f` on every direct sub-expression of `e`: the evaluator's operands (get_children) and
// the parts the node evaluates itself or leaves to others: CASE arms, a search's condition, a
// transform's condition, name and value, an aggregate's argument (which the grouping evaluates
// per row of the group). Operands come first in evaluation order, then the other parts in the
// order they run.
//
// The walk crosses scopes: a search's condition and a transform's bodies are evaluated once per
// element with the node's variables bound over the row's names, so a BindingRef met beneath such
// a node may name one of its variables rather than a source of the row. A walk that must tell
// the two apart keeps the variables itself.
//
// Given a mutable expression, `f` may change the parts in place. An InExpr's parts are handed
// over as copies and the node is rebuilt from them, so that its IN-list key follows its array.
template <class Expr, class F>
  requires std::same_as<std::remove_const_t<Expr>, ScalarExpr>
void for_each_subexpr(Expr& e, F&& f) {
  using SE = ScalarExpr;
  std::visit(
      [&](auto& n) {
        using T = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<T, SE::IsMissing> || std::is_same_v<T, SE::IsNotMissing> ||
                      std::is_same_v<T, SE::IsNull> || std::is_same_v<T, SE::IsNotNull> || std::is_same_v<T, SE::Not> ||
                      std::is_same_v<T, SE::Is> || std::is_same_v<T, SE::AttachmentPath>) {
          f(*n.expr);
        } else if constexpr (std::is_same_v<T, SE::ValuePath>) {
          f(*n.expr);
          for (auto& s : n.path) {
            if (auto* i = std::get_if<PathStep::ArrayIndex>(&s.step)) f(*i->expr);
          }
        } else if constexpr (std::is_same_v<T, SE::And> || std::is_same_v<T, SE::Or> ||
                             std::is_same_v<T, SE::DynamicArrayLiteral> || std::is_same_v<T, SE::DynamicObjectLiteral>) {
          for (auto& x : n.list) f(x);
        } else if constexpr (std::is_same_v<T, SE::In>) {
          f(*n.expr);
          for (auto& x : n.list) f(x);
        } else if constexpr (std::is_same_v<T, SE::InExpr>) {
          if constexpr (std::is_const_v<Expr>) {
            f(n.expr());
            f(n.array_expr());
          } else {
            SE expr = n.expr();
            SE array = n.array_expr();
            f(expr);
            f(array);
            n = SE::InExpr(std::move(expr), std::move(array));
          }
        } else if constexpr (std::is_same_v<T, SE::Comparison>) {
          f(*n.lhs);
          f(*n.rhs);
        } else if constexpr (std::is_same_v<T, SE::Function> || std::is_same_v<T, SE::AsyncFunction>) {
          for (auto& x : n.args) f(x);
        } else if constexpr (std::is_same_v<T, SE::Like>) {
          f(*n.expr);
          f(*n.pattern_expr);
          f(*n.case_insensitive);
          f(*n.similar);
          if (n.escape_char) f(**n.escape_char);
        } else if constexpr (std::is_same_v<T, SE::Aggregate>) {
          f(n.aggregate->arg);
        } else if constexpr (std::is_same_v<T, SE::ArraySearch>) {
          f(*n.expr);
          f(*n.condition);
        } else if constexpr (std::is_same_v<T, SE::ArrayObjectTransform>) {
          f(*n.source);
          if (n.condition) f(**n.condition);
          if (n.n_expr) f(**n.n_expr);
          f(*n.v_expr);
        } else if constexpr (std::is_same_v<T, SE::Between>) {
          f(*n.expr);
          f(*n.low);
          f(*n.high);
        } else if constexpr (std::is_same_v<T, SE::Case>) {
          if (n.simple) f(**n.simple);
          for (auto& wt : n.when_then) {
            f(*wt.when);
            f(*wt.then);
          }
          if (n.case_else) f(**n.case_else);
        } else {
          static_assert(std::is_same_v<T, SE::GetDocumentId> || std::is_same_v<T, SE::BindingRef> ||
                            std::is_same_v<T, SE::MaterializeCrdt> || std::is_same_v<T, SE::Literal> ||
                            std::is_same_v<T, SE::Missing> || std::is_same_v<T, SE::Parameter>,
                        "a node with sub-expressions is missing from the walk");
        }
      },
      e.node());
}

// Whether the node itself (not its parts) calls a function that may answer differently for the
// same arguments.
inline bool is_nondeterministic_call(const ScalarExpr& e) noexcept {
  if (const auto* f = e.get_if<ScalarExpr::Function>()) return !f->func_name.deterministic;
  if (const auto* i = e.get_if<ScalarExpr::Is>()) return !i->func_name.deterministic;
  if (const auto* c = e.get_if<ScalarExpr::Comparison>()) return !c->func_name.deterministic;
  return false;
}

// Whether `hit` holds for `e` or any expression beneath it (every part, as for_each_subexpr
// walks them); stops at the first.
template <class P>
bool any_subexpr(const ScalarExpr& e, const P& hit) {
  if (hit(e)) return true;
  bool found = false;
  for_each_subexpr(e, [&](const ScalarExpr& c) { found = found || any_subexpr(c, hit); });
  return found;
}

}  // namespace zelto::zql_shared
