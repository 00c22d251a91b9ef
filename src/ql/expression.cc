/*
 * Builds, orders and hashes predicates and answers questions about them. Each Expression holds a
 * main node and an optional conjunct node behind shared pointers, so copies share nodes and any
 * hash cached inside. Comparison and hashing both look at the conjunct as well as the main kind,
 * while the document-id check walks the main tree alone. Older-language text is parsed here
 * against the one shared function runtime; ZQL arrives already compiled.
 */
#include "ql/expression.h"

#include <algorithm>

#include "ql/jmespath_ext.h"
#include "ql/parser.h"
#include "ql/paths_iter.h"
#include "types/value/value_hash.h"
#include "types/value/value_ord.h"
#include "xxh3/xxh3.h"

namespace zelto::ql {

std::strong_ordering compare_scalar_expr(const zql_shared::ScalarExpr& a, const zql_shared::ScalarExpr& b) {
  return compare(a, b);
}

std::strong_ordering operator<=>(const ExpressionKind& a, const ExpressionKind& b) {
  // Variant index 0 is the older language and 1 is ZQL. Past this line both sides hold the same
  // alternative, which is why b can be dereferenced below.
  if (auto c = a.v_.index() <=> b.v_.index(); c != 0) return c;
  if (const auto* qa = a.old_builder_query()) return qa->text <=> b.old_builder_query()->text;
  const auto* za = a.zql();
  const auto* zb = b.zql();
  // A null ZQL pointer sorts before a non-null one, and two nulls are equal.
  if (!za || !zb) return (za != nullptr) <=> (zb != nullptr);
  return compare_scalar_expr(*za, *zb);
}

namespace {
void hash_scalar_expr(xxh3::Hasher64& h, const zql_shared::ScalarExpr& e) {
  zql_shared::HashSinkOf<xxh3::Hasher64> sink(h);
  e.hash_into(sink);
}
}  // namespace

std::uint64_t ExpressionNode::zql_hash() const {
  // The acquire pairs with the release store below, so a reader that sees the flag also sees the
  // finished hash.
  if (hashed_.load(std::memory_order_acquire)) return hash_.load(std::memory_order_relaxed);
  std::uint64_t value = 0;
  // An older-language kind keeps the value 0, which is cached like any other.
  if (const auto* z = kind_.zql()) {
    xxh3::Hasher64 h;
    hash_scalar_expr(h, *z);
    value = h.digest();
  }
  // Racing first users compute the same value.
  hash_.store(value, std::memory_order_relaxed);
  // Must come after the hash store, or another thread could read the initial 0 as the result.
  hashed_.store(true, std::memory_order_release);
  return value;
}

Expression::Expression(ExpressionKind main) : main_(std::make_shared<const ExpressionNode>(std::move(main))) {}

std::expected<Expression, errors::Error> Expression::compile_old_builder_query(std::string_view text) {
  const auto& runtime = jmespath_ext::Runtime::get();
  auto parsed = parse_with_fresh_depth(text, runtime);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return Expression(ExpressionKind(OldBuilderQuery{std::move(parsed->text), std::move(parsed->ast), parsed->runtime}));
}

Expression Expression::with_conjunct(ExpressionKind conjunct) const {
  Expression e = *this;
  // The copy still shares the main node; only the conjunct node is new.
  e.conjunct_ = std::make_shared<const ExpressionNode>(std::move(conjunct));
  return e;
}

Expression Expression::compile_zql(std::shared_ptr<const zql_shared::ScalarExpr> compiled) {
  return Expression(ExpressionKind(std::move(compiled)));
}

std::uint64_t Expression::stable_hash() const {
  xxh3::Hasher64 h;
  feed_hash([&](std::span<const std::uint8_t> bytes) { h.update(bytes); });
  return h.digest();
}

std::strong_ordering operator<=>(const Expression& a, const Expression& b) {
  if (auto c = a.main() <=> b.main(); c != 0) return c;
  const auto* ca = a.conjunct();
  const auto* cb = b.conjunct();
  // No conjunct sorts before any conjunct.
  if (!ca || !cb) return (ca != nullptr) <=> (cb != nullptr);
  return *ca <=> *cb;
}

namespace {
zql_shared::QueryExpr to_query_expr(const ExpressionKind& k) {
  if (const auto* q = k.old_builder_query()) return zql_shared::QueryExpr::old_builder_query(q->ast);
  return zql_shared::QueryExpr::zql(*k.zql_ptr());
}
}  // namespace

zql_shared::QueryExprPair Expression::query_expr_pair() const {
  zql_shared::QueryExprPair pair{std::nullopt, to_query_expr(main())};
  if (const auto* c = conjunct()) pair.condition = to_query_expr(*c);
  return pair;
}

bool expression_references_id(const Expression& e) {
  if (const auto* q = e.main().old_builder_query()) {
    paths_iter::PathsIter it(*q->ast);
    for (;;) {
      auto ev = it.next_internal();
      if (std::holds_alternative<paths_iter::Finished>(ev)) return false;
      // The name must match exactly: "a._id" counts, "id" does not.
      if (const auto* f = std::get_if<paths_iter::Field>(&ev); f && f->name == "_id") return true;
    }
  }
  // The compiled ZQL nodes built so far (literals, typed field paths, comparisons) have no
  // document-id accessor.
  return false;
}

}  // namespace zelto::ql
