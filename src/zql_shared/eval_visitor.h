// The evaluator of ZQL scalar expressions: a visitor that walks an expression against one
// evaluation document and leaves each result on its stack.
//
//   EvalVisitor<crdt::Error> v(doc);
//   if (auto r = v.visit(expr); !r) return std::unexpected(r.error());
//   types::EvalValue<types::Value> result = v.pop();
//
// The visitor is generic over the document's error type E: the document's own errors pass
// through unchanged, and evaluation errors convert into E (CRDT documents report them as
// ZQLError).
//
// It evaluates literals, document paths and comparisons; the other node kinds answer an
// InternalExecutionError until the full evaluator takes over.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_ord.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/scalar_expr/functions/functions.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql_shared {

template <class E>
class EvalVisitor {
 public:
  using Item = types::EvalValue<types::Value>;

  explicit EvalVisitor(const EvalDocument<E>& doc) : doc_(doc) {}

  // Evaluates `expr` and pushes exactly one result; on error the stack is left as it was.
  std::expected<void, E> visit(const ScalarExpr& expr) {
    auto r = eval(expr);
    if (!r) return std::unexpected(std::move(r.error()));
    stack_.push_back(std::move(*r));
    return {};
  }

  std::vector<Item>& stack() noexcept { return stack_; }
  // The top of the stack, removed; MISSING on an empty stack.
  Item pop() {
    if (stack_.empty()) return Item::missing();
    Item top = std::move(stack_.back());
    stack_.pop_back();
    return top;
  }

 private:
  static E convert(EvalError e) {
    if constexpr (std::is_same_v<E, EvalError>) {
      return e;
    } else if constexpr (requires { E::from_eval_error(std::move(e)); }) {
      return E::from_eval_error(std::move(e));
    } else {
      // Errors that keep the evaluation error as text.
      return E::of(E::Kind::ZqlEvaluation, e.message());
    }
  }

  std::expected<Item, E> eval(const ScalarExpr& expr) {
    using SE = ScalarExpr;
    if (const auto* l = expr.get_if<SE::Literal>()) return Item(l->value);
    if (const auto* m = expr.get_if<SE::MaterializeCrdt>()) {
      CrdtPath path;
      path.reserve(m->document_path.size() + 1);
      if (!m->collection.empty()) path.push_back(CrdtPathSegment{m->collection, std::nullopt});
      path.insert(path.end(), m->document_path.begin(), m->document_path.end());
      const CrdtMapRef declared = m->crdt_type_def.empty() ? CrdtMapRef::none() : CrdtMapRef(m->crdt_type_def);
      return doc_.materialize_crdt_path(path, declared, m->on_unknown_type);
    }
    if (const auto* c = expr.get_if<SE::Comparison>()) {
      auto l = eval(*c->lhs);
      if (!l) return l;
      auto r = eval(*c->rhs);
      if (!r) return r;
      std::vector<EvalValue> args;
      args.emplace_back(std::move(*l));
      args.emplace_back(std::move(*r));
      auto v = functions::eval_function(c->func_name, std::move(args), nullptr, false);
      if (!v) return std::unexpected(convert(std::move(v.error())));
      return std::move(*v).into_eval_value();
    }
    return std::unexpected(convert(EvalError::internal_execution_error("not implemented: " + expr.to_string())));
  }

  const EvalDocument<E>& doc_;
  std::vector<Item> stack_;
};

}  // namespace zelto::zql_shared
