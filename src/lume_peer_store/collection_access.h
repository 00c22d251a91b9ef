#pragma once
// What the collection's reads take from the store and its transactions (internal to the
// collection): the backend transaction, the collection's table, the target CRDT version.
#include <optional>
#include <string_view>

#include "crdt/document/version.h"
#include "logging/log.h"
#include "lume_peer_store/collection.h"
#include "lume_peer_store/store_caches.h"
#include "lume_peer_store/transaction.h"
#include "runtime/task.h"
#include "store/error.h"
#include "store_backend/backend.h"

namespace zelto::lume_peer_store::collection::detail {

using crdt::CRDTVersion;

// The backend transaction of a store transaction; a store transaction that no longer holds one
// is a broken invariant of the caller (the transaction ends the process).
template <store_backend::Token K>
store_backend::ReadTransaction& backend_of(transaction::Transaction<K>& txn) {
  return txn.backend();
}

// The collection's table through the store's table cache; none when it was never written.
inline runtime::Task<std::expected<std::optional<store_backend::Table>, store::error::Error>> open_table(
    const Store& store, store_backend::ReadTransaction& backend, std::string_view name) {
  return collection_tables::open_collection_table(*store.caches().tables, backend, name);
}

// The CRDT version rows are decoded to.
template <store_backend::Token K>
runtime::Task<std::expected<CRDTVersion, store::error::Error>> target_version(const Store& store,
                                                                              transaction::Transaction<K>& txn) {
  return target_crdt_version(store.caches(), txn);
}

// Cached decoding of a value under a known id; the error is DocumentError (the cache has logged
// and counted the row).
inline std::expected<store::document::Document, store::error::Error> decode_cached(
    const Store& store, std::string_view collection, const types::DocumentId& id,
    std::span<const std::uint8_t> value, CRDTVersion target) {
  return store.caches().documents.get_doc_cached_in(collection, id, value, target);
}

// The info-level span of a collection operation. Coroutines enter it only around the work they
// do between suspensions (row decoding and its log events), never across an await.
inline logging::Span operation_span(std::string_view name) { return logging::Span(logging::Level::Info, name); }

}  // namespace zelto::lume_peer_store::collection::detail
