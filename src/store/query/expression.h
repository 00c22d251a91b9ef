#pragma once
// The test a subscription applies to the documents of a collection: every document
// (AlwaysTrue), or an older-language predicate evaluated on a document with its id overlaid as
// "_id". An expression that holds without any document is AlwaysTrue, so that the scan and the
// evaluator can treat "the whole collection" without evaluating anything.
//
//   auto e = query::Expression::compile_old_builder_query("color == 'red'");
//   if (!e) ... e.error() ...
//   auto m = query::doc_matches_with_id(id, crdt_doc, *e, /*exclude_tombstones=*/true);
#include <compare>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "crdt/error.h"
#include "ql/errors.h"
#include "ql/expression.h"
#include "zql_shared/query_expr.h"

namespace zelto::crdt::document {
class Document;
}
namespace zelto::types {
class DocumentId;
}

namespace zelto::store::query {

class Expression {
 public:
  static Expression always_true() { return Expression(); }
  // AlwaysTrue when `e` holds on its own (without a document), else a predicate.
  static Expression from(ql::Expression e);
  // The text "true" is AlwaysTrue without parsing; a parse error is returned unchanged.
  static std::expected<Expression, ql::errors::Error> compile_old_builder_query(std::string_view text);
  static Expression compile_zql(std::shared_ptr<const zql_shared::ScalarExpr> compiled);
  static Expression compile_zql(zql_shared::ScalarExpr compiled) {
    return compile_zql(std::make_shared<const zql_shared::ScalarExpr>(std::move(compiled)));
  }

  bool is_always_true() const noexcept { return predicate_ == nullptr; }
  // The predicate; null for AlwaysTrue.
  const ql::Expression* predicate() const noexcept { return predicate_ ? &predicate_->expression : nullptr; }
  // The pair the stored-document evaluation takes; null for AlwaysTrue.
  const zql_shared::QueryExprPair* query_expr_pair() const noexcept { return predicate_ ? &predicate_->pair : nullptr; }

  // AlwaysTrue first, then predicates by the older language's expression order.
  friend std::strong_ordering operator<=>(const Expression& a, const Expression& b);
  friend bool operator==(const Expression& a, const Expression& b) { return (a <=> b) == 0; }

 private:
  struct Predicate {
    ql::Expression expression;
    zql_shared::QueryExprPair pair;
  };
  Expression() = default;
  explicit Expression(ql::Expression e);

  std::shared_ptr<const Predicate> predicate_;
};

// Whether the document matches. A tombstone never matches a predicate, nor AlwaysTrue when
// `exclude_tombstones`. Evaluation errors that only say the document has another shape than the
// predicate expects (ZQLError, InvalidIndex, InvalidPointer, WrongType) are no match; any other
// error is returned.
std::expected<bool, crdt::Error> doc_matches_with_id(const types::DocumentId& id,
                                                     const crdt::document::Document& document,
                                                     const Expression& expression, bool exclude_tombstones);

// The predicate's part of doc_matches_with_id for a document already known to be live: the pair
// evaluated with the id overlaid, the same errors counted as no match and the others returned.
std::expected<bool, crdt::Error> live_document_matches(const types::DocumentId& id,
                                                       const crdt::document::Document& document,
                                                       const zql_shared::QueryExprPair& pair);

}  // namespace zelto::store::query
