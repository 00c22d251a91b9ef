/*
 * Adapts a compiled expression to the document test that scans call, leaving the evaluation itself
 * to the store's query code.
 */
#include "lume_peer_store/query/ql_predicate.h"

#include "store/query/expression.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::query {

// pair_ is built from the member, since the parameter has been moved from; expression_ must
// therefore stay declared before pair_.
QlDocumentPredicate::QlDocumentPredicate(ql::Expression expression)
    : expression_(std::move(expression)), pair_(expression_.query_expr_pair()) {}

std::expected<bool, crdt::Error> QlDocumentPredicate::matches(const types::DocumentId& id,
                                                              const crdt::document::Document& document) const {
  return store::query::live_document_matches(id, document, pair_);
}

std::shared_ptr<const DocumentPredicate> ql_document_predicate(ql::Expression expression) {
  return std::make_shared<const QlDocumentPredicate>(std::move(expression));
}

}  // namespace zelto::lume_peer_store::query
