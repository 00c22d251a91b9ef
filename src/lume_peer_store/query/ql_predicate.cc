#include "lume_peer_store/query/ql_predicate.h"

#include "crdt/read/doc_read.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"

namespace zelto::lume_peer_store::query {

QlDocumentPredicate::QlDocumentPredicate(ql::Expression expression)
    : expression_(std::move(expression)), pair_(expression_.query_expr_pair()) {}

bool QlDocumentPredicate::matches(const types::DocumentId& id, const crdt::document::Document& document) const {
  types::Value::Object overlay;
  overlay.emplace("_id", id.to_value());
  auto r = crdt::document::eval_with_overlay_is_truthy(document, types::Value(std::move(overlay)), pair_);
  return r.has_value() && *r;
}

std::shared_ptr<const DocumentPredicate> ql_document_predicate(ql::Expression expression) {
  return std::make_shared<const QlDocumentPredicate>(std::move(expression));
}

}  // namespace zelto::lume_peer_store::query
