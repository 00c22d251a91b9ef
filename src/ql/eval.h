// Evaluation of expression trees of the older query language.
//
// The evaluator knows the language's rules; what it walks is the caller's: plain values,
// stored documents read in place, CRDT values. A context type supplies the positions (nodes)
// and the primitive steps on them, so one evaluator serves every representation:
//
//   struct Ctx {
//     using Node = ...;   // cheap to copy; borrows from whatever the context reads
//     using Error = ...;
//     std::expected<Node, Error> field(const Node&, std::string_view name);  // null when absent
//     std::expected<Node, Error> index(const Node&, std::int32_t i);         // null when absent
//     std::expected<Node, Error> literal(const Ast& literal_node);
//     Node boolean(bool);
//     Node null();
//     bool is_truthy(const Node&);
//     // Nothing when the operands are not comparable by this operator (the result is null).
//     std::expected<std::optional<bool>, Error> compare(Comparator, const Node&, const Node&);
//     Error unsupported(const Ast&);  // a node kind this evaluator does not run
//   };
//
// Rules: a field of anything but an object, or an index of anything but an array, is null; a
// negative index counts from the end; `a.b` evaluates b with a's result as the current node;
// `a && b` is a when a is falsy, else b; `a || b` is a when a is truthy, else b; `!a` is a
// Boolean. The language's other node kinds (projections, filters, slices, functions, ...) are
// refused with the context's `unsupported` error until they are built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ql/ast.h"

namespace zelto::ql {

template <class Ctx>
concept EvalContext = requires(Ctx& c, const typename Ctx::Node& n, const Ast& a) {
  { c.field(n, std::string_view{}) } -> std::same_as<std::expected<typename Ctx::Node, typename Ctx::Error>>;
  { c.index(n, std::int32_t{}) } -> std::same_as<std::expected<typename Ctx::Node, typename Ctx::Error>>;
  { c.literal(a) } -> std::same_as<std::expected<typename Ctx::Node, typename Ctx::Error>>;
  { c.boolean(true) } -> std::same_as<typename Ctx::Node>;
  { c.null() } -> std::same_as<typename Ctx::Node>;
  { c.is_truthy(n) } -> std::same_as<bool>;
  { c.compare(Comparator::Eq, n, n) } -> std::same_as<std::expected<std::optional<bool>, typename Ctx::Error>>;
  { c.unsupported(a) } -> std::same_as<typename Ctx::Error>;
};

// Evaluates `expr` with `current` as the current node.
template <EvalContext Ctx>
std::expected<typename Ctx::Node, typename Ctx::Error> evaluate(Ctx& ctx, const Ast& expr,
                                                                 const typename Ctx::Node& current) {
  using Node = typename Ctx::Node;
  using Result = std::expected<Node, typename Ctx::Error>;
  switch (expr.kind) {
    case AstKind::Identity:
      return current;
    case AstKind::Field:
      return ctx.field(current, expr.name);
    case AstKind::Index:
      return ctx.index(current, expr.index);
    case AstKind::Subexpr: {
      if (!expr.lhs || !expr.rhs) return std::unexpected(ctx.unsupported(expr));
      Result left = evaluate(ctx, *expr.lhs, current);
      if (!left) return left;
      return evaluate(ctx, *expr.rhs, *left);
    }
    case AstKind::Literal:
      return ctx.literal(expr);
    case AstKind::Comparison: {
      if (!expr.lhs || !expr.rhs) return std::unexpected(ctx.unsupported(expr));
      Result left = evaluate(ctx, *expr.lhs, current);
      if (!left) return left;
      Result right = evaluate(ctx, *expr.rhs, current);
      if (!right) return right;
      auto r = ctx.compare(expr.comparator, *left, *right);
      if (!r) return std::unexpected(std::move(r.error()));
      return *r ? ctx.boolean(**r) : ctx.null();
    }
    case AstKind::And:
    case AstKind::Or: {
      if (!expr.lhs || !expr.rhs) return std::unexpected(ctx.unsupported(expr));
      Result left = evaluate(ctx, *expr.lhs, current);
      if (!left) return left;
      const bool truthy = ctx.is_truthy(*left);
      if ((expr.kind == AstKind::And) != truthy) return left;
      return evaluate(ctx, *expr.rhs, current);
    }
    case AstKind::Not: {
      if (!expr.lhs) return std::unexpected(ctx.unsupported(expr));
      Result operand = evaluate(ctx, *expr.lhs, current);
      if (!operand) return operand;
      return ctx.boolean(!ctx.is_truthy(*operand));
    }
    default:
      return std::unexpected(ctx.unsupported(expr));
  }
}

}  // namespace zelto::ql
