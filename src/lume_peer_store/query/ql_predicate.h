#pragma once
// A compiled query expression as the row test of a filtered collection scan: the expression is
// evaluated inside the stored document, with the document id as the "_id" overlay, and the row
// matches when the result holds (the older language's truthiness for older-language
// expressions, only the Boolean true for ZQL ones). An evaluation that fails because the document
// has another shape than the expression expects (a wrong type, a missing index or pointer, a
// failed ZQL expression) does not match; any other failure (an unknown or failing function, a
// damaged member) is returned, so that the query reports it instead of answering without the
// document.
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

  std::expected<bool, crdt::Error> matches(const types::DocumentId& id,
                                           const crdt::document::Document& document) const override;

  const ql::Expression& expression() const noexcept { return expression_; }

 private:
  ql::Expression expression_;
  zql_shared::QueryExprPair pair_;
};

std::shared_ptr<const DocumentPredicate> ql_document_predicate(ql::Expression expression);

}  // namespace zelto::lume_peer_store::query
