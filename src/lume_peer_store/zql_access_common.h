// What the query engine's two store accesses share, the core's statement access and the live
// queries' observer access: the declared types a collection's documents are read with, the row
// test and type rule of a collection scan, the backend's span of an index scan, the ids of a
// lookup by id and its documents in the order asked, and the engine's kind of a store failure.
// Each access keeps its own transactions and its own error; these parts depend on neither.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <vector>

#include "lume_peer_store/collection/document_predicate.h"
#include "store/document.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "types/ids/document_id.h"
#include "zql/errors.h"
#include "zql/access/scan_descriptor.h"
#include "zql/resolver/collection.h"
#include "zql/value/item.h"
#include "zql_shared/span.h"

namespace zelto::lume_peer_store::zql_access_common {

// The declared CRDT types of a collection's documents; none when it declares none.
::zelto::zql::value::TypeDefRef collection_type_def(const ::zelto::zql::resolver::collection::Collection& collection);

// The row test a collection scan applies itself (null: every live document) and the rule its
// fields of no declared type are read by.
struct ScanFilter {
  std::shared_ptr<const DocumentPredicate> filter;
  zql_shared::OnUnknownType rule = zql_shared::OnUnknownType::Register;
};
ScanFilter scan_filter(const ::zelto::zql::resolver::collection::Collection& collection,
                       const ::zelto::zql::access::ScanDescriptor& scan);

// The backend's key span of an index scan over these spans.
store_backend::IndexKeySpan index_key_span(std::span<const zql_shared::Span> spans);

// The documents of a lookup by id in the order the ids were asked (an id asked twice gives its
// document twice; missing ids give nothing), read with `def` and `rule`.
std::vector<::zelto::zql::value::ScanItem> documents_in_asked_order(
    const std::vector<types::DocumentId>& asked, std::map<types::DocumentId, store::document::Document> found,
    const ::zelto::zql::value::TypeDefRef& def, zql_shared::OnUnknownType rule);

// The engine's kind of a failure of the store (index not found, index already exists, other).
::zelto::zql::errors::Error::StoreFailure store_failure_kind(const store::error::Error* error);

}  // namespace zelto::lume_peer_store::zql_access_common
