// The compiled predicate that queries, live queries, subscriptions and permissions pass
// around, whichever language it was written in: an older-language text with its parsed tree,
// or a compiled ZQL expression.
//
//   auto e = ql::Expression::compile_old_builder_query("name == 'Ann' && age >= 18");
//   if (!e) ... e.error().display() ...            // ParseError("Error while parsing: `...`")
//
// Expressions are cheap to copy (two shared pointers), totally ordered (older-language ones
// by source text, before every ZQL one) and carry a stable hash, so that sets of queries can
// be sorted and hashed the same way in every process.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ql/ast.h"
#include "ql/errors.h"
#include "types/value/value.h"
#include "zql_shared/query_expr.h"

namespace zelto::ql {

namespace jmespath_ext {
class Runtime;
}

// An older-language query: its text, its tree and the runtime it runs on.
struct OldBuilderQuery {
  std::string text;
  std::shared_ptr<const Ast> ast;
  const jmespath_ext::Runtime* runtime = nullptr;
};

class ExpressionKind {
 public:
  using Zql = std::shared_ptr<const zql_shared::ScalarExpr>;

  ExpressionKind(OldBuilderQuery q) : v_(std::move(q)) {}
  ExpressionKind(Zql z) : v_(std::move(z)) {}
  ExpressionKind(zql_shared::ScalarExpr z) : v_(std::make_shared<const zql_shared::ScalarExpr>(std::move(z))) {}

  types::QlKind language() const noexcept { return v_.index() == 0 ? types::QlKind::OldBuilderQuery : types::QlKind::Zql; }
  const OldBuilderQuery* old_builder_query() const noexcept { return std::get_if<0>(&v_); }
  const zql_shared::ScalarExpr* zql() const noexcept {
    const auto* z = std::get_if<1>(&v_);
    return z ? z->get() : nullptr;
  }
  const Zql* zql_ptr() const noexcept { return std::get_if<1>(&v_); }

  // Older-language kinds first, by source text bytes (trees are not compared); ZQL kinds by
  // the structure of their expressions.
  friend std::strong_ordering operator<=>(const ExpressionKind& a, const ExpressionKind& b);
  friend bool operator==(const ExpressionKind& a, const ExpressionKind& b) { return (a <=> b) == 0; }

 private:
  std::variant<OldBuilderQuery, Zql> v_;
};

// A total order over ZQL expressions (the compiled tree's structural order).
std::strong_ordering compare_scalar_expr(const zql_shared::ScalarExpr& a, const zql_shared::ScalarExpr& b);

// A kind with its 64-bit hash, computed on first need.
class ExpressionNode {
 public:
  explicit ExpressionNode(ExpressionKind kind) : kind_(std::move(kind)) {}
  const ExpressionKind& kind() const noexcept { return kind_; }
  // The ZQL expression's structural hash (cached); unused for older-language kinds, which feed
  // their text instead.
  std::uint64_t zql_hash() const;

 private:
  ExpressionKind kind_;
  mutable std::atomic<std::uint64_t> hash_{0};
  mutable std::atomic<bool> hashed_{false};
};

class Expression {
 public:
  explicit Expression(ExpressionKind main);

  // Parses `text` (with a fresh depth guard) into an older-language expression.
  static std::expected<Expression, errors::Error> compile_old_builder_query(std::string_view text);
  static Expression compile_zql(std::shared_ptr<const zql_shared::ScalarExpr> compiled);
  static Expression compile_zql(zql_shared::ScalarExpr compiled) {
    return compile_zql(std::make_shared<const zql_shared::ScalarExpr>(std::move(compiled)));
  }

  const ExpressionKind& main() const noexcept { return main_->kind(); }
  // A further condition that must also hold; none from the constructors here.
  const ExpressionKind* conjunct() const noexcept { return conjunct_ ? &conjunct_->kind() : nullptr; }
  // This expression with `conjunct` as the condition in front of it (replacing any).
  Expression with_conjunct(ExpressionKind conjunct) const;

  // The hash input: a 64-bit 1 or 0 for the conjunct's presence, the conjunct's node hash if
  // present, then the main node's. A node hash is the source text followed by 0xFF for an
  // older-language kind, the cached 64-bit structural hash for a ZQL one.
  template <class Feed>
  void feed_hash(Feed&& feed) const;
  // XXH3-64 (seed 0) of the hash input: equal exactly when the texts (and ZQL structures) are.
  std::uint64_t stable_hash() const;

  // Orders by main kind, then by conjunct (none first).
  friend std::strong_ordering operator<=>(const Expression& a, const Expression& b);
  friend bool operator==(const Expression& a, const Expression& b) { return (a <=> b) == 0; }

  // The (conjunct, main) pair the stored-document evaluation takes.
  zql_shared::QueryExprPair query_expr_pair() const;

 private:
  std::shared_ptr<const ExpressionNode> conjunct_;
  std::shared_ptr<const ExpressionNode> main_;
};

// Expression types that queries compile into: from an older-language text (which may fail
// with its parse error) and from a compiled ZQL expression (which cannot fail).
template <class E>
concept CompilableExpression = requires(std::string_view text, std::shared_ptr<const zql_shared::ScalarExpr> zql) {
  { E::compile_old_builder_query(text) } -> std::same_as<std::expected<E, errors::Error>>;
  { E::compile_zql(zql) } -> std::same_as<E>;
};

// Whether the expression reads the document id ("_id" anywhere on an older-language path that
// does not pass a projection or a filter). Only the main expression is examined.
bool expression_references_id(const Expression& e);

static_assert(CompilableExpression<Expression>);

// ---- Implementation ----------------------------------------------------------------------------

namespace detail {
inline void feed_u64(auto& feed, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  feed(std::span<const std::uint8_t>(b, 8));
}
inline void feed_node(auto& feed, const ExpressionNode& n) {
  if (const auto* q = n.kind().old_builder_query()) {
    feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(q->text.data()), q->text.size()));
    const std::uint8_t ff = 0xFF;
    feed(std::span<const std::uint8_t>(&ff, 1));
  } else {
    feed_u64(feed, n.zql_hash());
  }
}
}  // namespace detail

template <class Feed>
void Expression::feed_hash(Feed&& feed) const {
  detail::feed_u64(feed, conjunct_ ? 1 : 0);
  if (conjunct_) detail::feed_node(feed, *conjunct_);
  detail::feed_node(feed, *main_);
}

}  // namespace zelto::ql
