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
// Rules: a negative index counts from the end; `a.b` evaluates b with a's result as the current
// node; `a && b` is a when a is falsy, else b; `a || b` is a when a is truthy, else b; `!a` is a
// Boolean. What a missing field, a field of a non-object or an index outside an array gives is
// the context's choice.
//
// A context that can also build arrays and call functions (CollectionContext below) runs
// projections, filters, flattening and function calls:
//
//     std::expected<std::vector<Node>, Error> elements(const Node&, const Ast& at);  // an array's elements, else an error
//     std::optional<std::vector<Node>> as_array(const Node&);  // nothing for a non-array
//     Node make_array(std::vector<Node>);
//     std::expected<Node, Error> call(const Ast& function_node, std::vector<Node> args);
//
// A projection evaluates its right side on every element of its left side's array and keeps
// the results; when the right side is a filter, the elements whose predicate is falsy are
// dropped. Flattening splices the elements that are arrays one level. Other contexts refuse these node kinds (and slices, multi-selects,
// ...) with their `unsupported` error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

template <class Ctx>
concept CollectionContext =
    EvalContext<Ctx> && requires(Ctx& c, const typename Ctx::Node& n, const Ast& a, std::vector<typename Ctx::Node> v) {
      { c.elements(n, a) } -> std::same_as<std::expected<std::vector<typename Ctx::Node>, typename Ctx::Error>>;
      { c.as_array(n) } -> std::same_as<std::optional<std::vector<typename Ctx::Node>>>;
      { c.make_array(std::move(v)) } -> std::same_as<typename Ctx::Node>;
      { c.call(a, std::move(v)) } -> std::same_as<std::expected<typename Ctx::Node, typename Ctx::Error>>;
    };

// A filter evaluated on its own (not as a projection's right side, where a falsy predicate
// only drops the element) fails with the context's condition_false error when it has one.
template <class Ctx>
concept ConditionContext = requires(Ctx& c, const Ast& a) {
  { c.condition_false(a) } -> std::same_as<typename Ctx::Error>;
};

// A context whose `and`/`or` let the right operand overrule an error of the left one: the left
// error is the answer unless the right operand decides the node on its own (false for and, true
// for or); with a left operand that does not decide, the right's result (value or error) is the
// answer. Other contexts end at the first error.
template <class Ctx>
concept OverrulingLogicContext = Ctx::kRightOverrulesLeftError;

template <CollectionContext Ctx>
std::expected<typename Ctx::Node, typename Ctx::Error> evaluate_collection(Ctx& ctx, const Ast& expr,
                                                                           const typename Ctx::Node& current);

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
      if constexpr (OverrulingLogicContext<Ctx>) {
        const bool is_and = expr.kind == AstKind::And;
        if (left && ctx.is_truthy(*left) != is_and) return left;
        Result right = evaluate(ctx, *expr.rhs, current);
        if (right && ctx.is_truthy(*right) != is_and) return right;
        return left ? right : left;
      }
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
    case AstKind::Projection:
    case AstKind::Filter:
    case AstKind::Flatten:
    case AstKind::Function:
      if constexpr (CollectionContext<Ctx>) {
        return evaluate_collection(ctx, expr, current);
      } else {
        return std::unexpected(ctx.unsupported(expr));
      }
    default:
      return std::unexpected(ctx.unsupported(expr));
  }
}

template <CollectionContext Ctx>
std::expected<typename Ctx::Node, typename Ctx::Error> evaluate_collection(Ctx& ctx, const Ast& expr,
                                                                           const typename Ctx::Node& current) {
  using Node = typename Ctx::Node;
  using Result = std::expected<Node, typename Ctx::Error>;
  switch (expr.kind) {
    case AstKind::Projection: {
      if (!expr.lhs || !expr.rhs) return std::unexpected(ctx.unsupported(expr));
      Result left = evaluate(ctx, *expr.lhs, current);
      if (!left) return left;
      auto elements = ctx.elements(*left, expr);
      if (!elements) return std::unexpected(std::move(elements.error()));
      std::vector<Node> out;
      out.reserve(elements->size());
      const bool filtered = expr.rhs->kind == AstKind::Filter;
      for (const Node& e : *elements) {
        const Ast* right = expr.rhs.get();
        if (filtered) {
          if (!right->lhs || !right->rhs) return std::unexpected(ctx.unsupported(*right));
          Result predicate = evaluate(ctx, *right->lhs, e);
          if (!predicate) return predicate;
          if (!ctx.is_truthy(*predicate)) continue;
          right = right->rhs.get();
        }
        Result r = evaluate(ctx, *right, e);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return ctx.make_array(std::move(out));
    }
    case AstKind::Filter: {
      if (!expr.lhs || !expr.rhs) return std::unexpected(ctx.unsupported(expr));
      Result predicate = evaluate(ctx, *expr.lhs, current);
      if (!predicate) return predicate;
      if (!ctx.is_truthy(*predicate)) {
        if constexpr (ConditionContext<Ctx>) {
          return std::unexpected(ctx.condition_false(expr));
        } else {
          return std::unexpected(ctx.unsupported(expr));
        }
      }
      return evaluate(ctx, *expr.rhs, current);
    }
    case AstKind::Flatten: {
      if (!expr.lhs) return std::unexpected(ctx.unsupported(expr));
      Result operand = evaluate(ctx, *expr.lhs, current);
      if (!operand) return operand;
      auto elements = ctx.elements(*operand, expr);
      if (!elements) return std::unexpected(std::move(elements.error()));
      std::vector<Node> out;
      for (Node& e : *elements) {
        if (auto inner = ctx.as_array(e)) {
          for (Node& i : *inner) out.push_back(std::move(i));
        } else {
          out.push_back(std::move(e));
        }
      }
      return ctx.make_array(std::move(out));
    }
    case AstKind::Function: {
      std::vector<Node> args;
      args.reserve(expr.args.size());
      for (const auto& a : expr.args) {
        if (!a) return std::unexpected(ctx.unsupported(expr));
        Result r = evaluate(ctx, *a, current);
        if (!r) return r;
        args.push_back(std::move(*r));
      }
      return ctx.call(expr, std::move(args));
    }
    default:
      return std::unexpected(ctx.unsupported(expr));
  }
}

}  // namespace zelto::ql
