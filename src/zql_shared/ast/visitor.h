// The depth-first walk of the syntax tree. Every expression is offered to the visitor before its
// children (`pre_visit_expr`) and again after all of them (`post_visit_expr`); any call can stop
// the walk with a break value, which comes out of the outermost `visit` unchanged.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "zql_shared/ast/expr.h"

namespace zelto::zql_shared::ast {

// Continue, or break carrying a value of the visitor's break type.
template <class B>
class ControlFlow {
 public:
  ControlFlow() = default;
  static ControlFlow Continue() { return ControlFlow(); }
  static ControlFlow Break(B value) {
    ControlFlow c;
    c.break_.emplace(std::move(value));
    return c;
  }

  bool is_break() const noexcept { return break_.has_value(); }
  bool is_continue() const noexcept { return !break_.has_value(); }
  B& break_value() & { return *break_; }
  const B& break_value() const& { return *break_; }
  B&& break_value() && { return std::move(*break_); }

  friend bool operator==(const ControlFlow&, const ControlFlow&) = default;

 private:
  std::optional<B> break_;
};

// Only expressions are offered to the visitor; statements, queries, function-call nodes and lists
// are walked through without a call of their own. The tree is never changed by the walk.
template <class B>
class Visitor {
 public:
  using Break = B;
  virtual ~Visitor() = default;
  virtual ControlFlow<B> pre_visit_expr(const Expr&) { return ControlFlow<B>::Continue(); }
  virtual ControlFlow<B> post_visit_expr(const Expr&) { return ControlFlow<B>::Continue(); }
};

namespace detail {

// The walk itself, free of the break type. Each returns true when the walk was stopped.
class Walker {
 public:
  virtual bool pre(const Expr& e) = 0;
  virtual bool post(const Expr& e) = 0;

 protected:
  ~Walker() = default;
};

bool walk(const Expr& e, Walker& w);
bool walk(const Function& f, Walker& w);
bool walk(const FunctionArg& a, Walker& w);
bool walk(const WindowSpec& s, Walker& w);
bool walk(const WindowFrame& f, Walker& w);
bool walk(const ListAgg& a, Walker& w);
bool walk(const ArrayAgg& a, Walker& w);
bool walk(const Query& q, Walker& w);
bool walk(const SelectItem& s, Walker& w);
bool walk(const std::vector<Expr>& list, Walker& w);
bool walk(const std::vector<std::vector<Expr>>& sets, Walker& w);
bool walk(const std::vector<PathComponent>& path, Walker& w);
bool walk(const std::vector<KeyValuePair>& members, Walker& w);
bool walk(const CrdtTypeMap& def, Walker& w);

template <class B>
class VisitorWalker final : public Walker {
 public:
  explicit VisitorWalker(Visitor<B>& v) : visitor_(v) {}
  bool pre(const Expr& e) override { return keep(visitor_.pre_visit_expr(e)); }
  bool post(const Expr& e) override { return keep(visitor_.post_visit_expr(e)); }
  ControlFlow<B> result() && { return std::move(result_); }

 private:
  bool keep(ControlFlow<B> c) {
    if (c.is_continue()) return false;
    result_ = std::move(c);
    return true;
  }
  Visitor<B>& visitor_;
  ControlFlow<B> result_;
};

}  // namespace detail

template <class Node>
concept Visitable = requires(const Node& n, detail::Walker& w) {
  { detail::walk(n, w) } -> std::same_as<bool>;
};

// Walks `node` with `visitor`: continue when every call continued, otherwise the first break.
template <class B, Visitable Node>
ControlFlow<B> visit(const Node& node, Visitor<B>& visitor) {
  detail::VisitorWalker<B> w(visitor);
  detail::walk(node, w);
  return std::move(w).result();
}

}  // namespace zelto::zql_shared::ast
