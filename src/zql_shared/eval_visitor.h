// The evaluator of ZQL scalar expressions: a visitor that walks an expression against one
// evaluation document and leaves each result on its stack.
//
//   EvalVisitor<crdt::Error> v(doc);
//   if (auto r = v.visit(expr); !r) return std::unexpected(r.error());
//   types::EvalValue<types::Value> result = v.pop();
//
// The visitor is generic over the document's error type E: the document's own errors pass
// through unchanged. (The node kinds built so far raise no evaluator errors of their own; those
// that will, convert their EvalError into E, which CRDT documents report as ZQLError.)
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
#include "zql_shared/scalar_expr.h"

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
  std::expected<Item, E> eval(const ScalarExpr& expr) {
    return std::visit([this](const auto& n) { return this->eval_node(n); }, expr.node());
  }

  std::expected<Item, E> eval_node(const ScalarExpr::Literal& n) { return Item(n.value); }

  std::expected<Item, E> eval_node(const ScalarExpr::Field& n) {
    return doc_.materialize_crdt_path(n.path, CrdtMapRef::none(), OnUnknownType::LatestVariant);
  }

  std::expected<Item, E> eval_node(const ScalarExpr::Compare& n) {
    auto l = eval(*n.lhs);
    if (!l) return l;
    auto r = eval(*n.rhs);
    if (!r) return r;
    if (l->is_missing() || r->is_missing()) return Item::missing();
    const types::CmpResult c = types::zql_partial_cmp(n.op, *l->get(), *r->get());
    switch (c.outcome) {
      case types::CmpOutcome::True: return Item(types::Value(true));
      case types::CmpOutcome::False: return Item(types::Value(false));
      case types::CmpOutcome::Null:
      case types::CmpOutcome::Incomparable: return Item(types::Value::null());
    }
    return Item(types::Value::null());
  }

  const EvalDocument<E>& doc_;
  std::vector<Item> stack_;
};

}  // namespace zelto::zql_shared
