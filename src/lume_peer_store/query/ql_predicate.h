#pragma once
// A compiled query expression as the row test of a filtered collection scan: the expression is
// evaluated inside the stored document, with the document id as the "_id" overlay, and the row
// matches when the result holds (the older language's truthiness for older-language
// expressions, only the Boolean true for ZQL ones). A row whose evaluation fails does not match.
//
//   auto e = ql::Expression::compile_old_builder_query("color == 'red' && contains(tags, 'new')");
//   if (!e) ...;
//   auto stream = co_await collection.documents_filtered(txn, query::ql_document_predicate(*e));
#include <memory>

#include "lume_peer_store/collection/document_predicate.h"
#include "ql/expression.h"
#include "zql_shared/query_expr.h"

namespace zelto::lume_peer_store::query {

class QlDocumentPredicate final : public DocumentPredicate {
 public:
  explicit QlDocumentPredicate(ql::Expression expression);

  bool matches(const types::DocumentId& id, const crdt::document::Document& document) const override;

  const ql::Expression& expression() const noexcept { return expression_; }

 private:
  ql::Expression expression_;
  zql_shared::QueryExprPair pair_;
};

std::shared_ptr<const DocumentPredicate> ql_document_predicate(ql::Expression expression);

}  // namespace zelto::lume_peer_store::query
