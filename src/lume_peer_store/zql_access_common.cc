#include "lume_peer_store/zql_access_common.h"

#include <utility>

#include "lume_peer_store/query/ql_predicate.h"
#include "ql/expression.h"
#include "ql_compat/compat.h"
#include "zql/resolver/collection_resolve.h"

namespace zelto::lume_peer_store::zql_access_common {

namespace {

namespace resolver = ::zelto::zql::resolver;
using ::zelto::zql::value::ScanItem;
using ::zelto::zql::value::TypeDefRef;

bool is_true_literal(const zql_shared::ScalarExpr& condition) {
  auto copy = condition;
  auto literal = std::move(copy).as_literal();
  return literal && *literal == types::Value(true);
}

store_backend::IndexBound to_bound(const zql_shared::SpanBound& b) {
  using Kind = zql_shared::SpanBound::Kind;
  if (b.kind == Kind::Unbounded) return store_backend::IndexBound::unbounded();
  auto value = b.value.map([](const types::ValueOrd& v) { return v.value; });
  return b.kind == Kind::Included ? store_backend::IndexBound::included(std::move(value))
                                  : store_backend::IndexBound::excluded(std::move(value));
}

}  // namespace

TypeDefRef collection_type_def(const resolver::collection::Collection& collection) {
  if (collection.def.empty()) return nullptr;
  return std::make_shared<const zql_shared::CrdtTypeDef>(resolver::collection::to_type_def(collection.def));
}

ScanFilter scan_filter(const resolver::collection::Collection& collection, const ::zelto::zql::access::ScanDescriptor& scan) {
  ScanFilter out{nullptr, collection.on_unknown_field_type};
  if (const auto* full = scan.operation.if_collection()) {
    out.rule = full->type_rule;
    if (!is_true_literal(full->condition)) {
      auto compiled = ql_compat::CompiledQuery<ql::Expression>::new_from_scan_descriptor(collection, scan);
      out.filter = query::ql_document_predicate(std::move(compiled.filter));
    }
  }
  return out;
}

store_backend::IndexKeySpan index_key_span(std::span<const zql_shared::Span> spans) {
  store_backend::IndexKeySpan span;
  for (const auto& s : spans) span.columns.emplace_back(to_bound(s.lower), to_bound(s.upper));
  return span;
}

std::vector<ScanItem> documents_in_asked_order(const std::vector<types::DocumentId>& asked,
                                               std::map<types::DocumentId, store::document::Document> found,
                                               const TypeDefRef& def, zql_shared::OnUnknownType rule) {
  // A document is copied only when some id is asked for more than once.
  std::size_t distinct = 0;
  {
    std::map<types::DocumentId, bool> seen;
    for (const auto& id : asked) distinct += seen.emplace(id, true).second ? 1 : 0;
  }
  const bool repeats = distinct != asked.size();
  std::vector<ScanItem> out;
  for (const auto& id : asked) {
    auto it = found.find(id);
    if (it == found.end()) continue;
    auto doc = repeats ? it->second : std::move(it->second);
    if (!repeats) found.erase(it);
    auto [doc_id, crdt] = std::move(doc).into_id_and_crdt();
    out.push_back(ScanItem::document(std::move(doc_id), std::move(crdt), def, rule));
  }
  return out;
}

::zelto::zql::errors::Error::StoreFailure store_failure_kind(const store::error::Error* error) {
  using Failure = ::zelto::zql::errors::Error::StoreFailure;
  if (error == nullptr) return Failure::Other;
  const auto* backend = error->backend_error();
  if (backend == nullptr) return Failure::Other;
  if (backend->kind() == store_backend::BackendErrorKind::ZqlIndexNotFound) return Failure::IndexNotFound;
  if (backend->kind() == store_backend::BackendErrorKind::ZqlIndexAlreadyExists) return Failure::IndexAlreadyExists;
  return Failure::Other;
}

}  // namespace zelto::lume_peer_store::zql_access_common
