/*
 * Builds store expressions and tests documents against them. The compile functions end in `from`,
 * which turns a constant truth into the null predicate and otherwise stores the expression and its
 * pair together in one shared immutable object. Matching settles tombstones and the null predicate
 * first, and evaluates the pair only for live documents.
 */
#include "store/query/expression.h"

#include "crdt/document/document.h"
#include "crdt/read/doc_read.h"
#include "ql/eval_value.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"

namespace zelto::store::query {

Expression::Expression(ql::Expression e) {
  // Taken before `e` is moved into the Predicate, since the pair is derived from it.
  auto pair = e.query_expr_pair();
  predicate_ = std::make_shared<const Predicate>(Predicate{std::move(e), std::move(pair)});
}

Expression Expression::from(ql::Expression e) {
  if (ql::eval::is_truthy(e)) return always_true();
  return Expression(std::move(e));
}

std::expected<Expression, ql::errors::Error> Expression::compile_old_builder_query(std::string_view text) {
  if (text == "true") return always_true();
  auto compiled = ql::Expression::compile_old_builder_query(text);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return from(std::move(*compiled));
}

Expression Expression::compile_zql(std::shared_ptr<const zql_shared::ScalarExpr> compiled) {
  return from(ql::Expression::compile_zql(std::move(compiled)));
}

std::strong_ordering operator<=>(const Expression& a, const Expression& b) {
  const auto* pa = a.predicate();
  const auto* pb = b.predicate();
  // At least one side is AlwaysTrue here. false sorts before true, so AlwaysTrue against "a == 1"
  // is less, and two AlwaysTrue are equal.
  if (!pa || !pb) return (pa != nullptr) <=> (pb != nullptr);
  return *pa <=> *pb;
}

namespace {
bool is_shape_mismatch(crdt::ErrorKind k) {
  switch (k) {
    case crdt::ErrorKind::ZQLError:
    case crdt::ErrorKind::InvalidIndex:
    case crdt::ErrorKind::InvalidPointer:
    case crdt::ErrorKind::WrongType:
      return true;
    default:
      return false;
  }
}
}  // namespace

std::expected<bool, crdt::Error> doc_matches_with_id(const types::DocumentId& id,
                                                     const crdt::document::Document& document,
                                                     const Expression& expression, bool exclude_tombstones) {
  const auto* pair = expression.query_expr_pair();
  // The one combination that needs nothing from the document, so an error from is_tombstone cannot
  // arise for it.
  if (!pair && !exclude_tombstones) return true;
  auto tombstone = document.is_tombstone();
  if (!tombstone) return std::unexpected(std::move(tombstone.error()));
  // Either a predicate is present or tombstones are excluded, and both rule out a tombstone.
  if (*tombstone) return false;
  if (!pair) return true;
  return live_document_matches(id, document, *pair);
}

std::expected<bool, crdt::Error> live_document_matches(const types::DocumentId& id,
                                                       const crdt::document::Document& document,
                                                       const zql_shared::QueryExprPair& pair) {
  types::Value::Object overlay;
  overlay.emplace("_id", id.to_value());
  auto r = crdt::document::eval_with_overlay_is_truthy(document, types::Value(std::move(overlay)), pair);
  if (!r) {
    // For example, color[0] == 'b' on a document whose color is the string "blue" gives false, not
    // an error.
    if (is_shape_mismatch(r.error().kind())) return false;
    return std::unexpected(std::move(r.error()));
  }
  return *r;
}

}  // namespace zelto::store::query
