#pragma once
// What the collection's reads take from the store and its transactions (internal to the
// collection): the backend transaction, the collection's table, the target CRDT version.
#include <optional>
#include <string_view>

#include "crdt/document/version.h"
#include "logging/log.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/transaction.h"
#include "runtime/task.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "utils/kron.h"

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

// open_table from a plain call where the store's table cache holds the table; none otherwise.
inline std::optional<store_backend::Table> open_table_now(const Store& store, store_backend::ReadTransaction& backend,
                                                          std::string_view name) {
  return store.caches().tables->get(name, backend.id());
}

// target_version from a plain call where it needs no read; none otherwise.
inline std::optional<CRDTVersion> target_version_now(const Store& store) {
  return target_crdt_version_now(store.caches().target_version);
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

// A row read by id, decoded through the document cache, with its stored bytes for callers that
// look at them again.
struct CachedRow {
  store::document::Document document;
  store_backend::Bytes bytes;
};

// The point read shared by the reads by id: `fetch(backend, table)` reads the row; none when the
// collection or the row is absent.
template <store_backend::Token K, class Fetch>
runtime::Task<std::expected<std::optional<CachedRow>, store::error::Error>> read_cached(
    const Store& store, transaction::Transaction<K>& txn, std::string_view name, const types::DocumentId& id,
    Fetch fetch) {
  auto& backend = backend_of(txn);
  auto table = co_await open_table(store, backend, name);
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (!*table) co_return std::nullopt;
  auto value = co_await fetch(backend, **table);
  if (!value) co_return std::unexpected(store::error::Error(std::move(value.error())));
  if (!*value) co_return std::nullopt;
  auto target = co_await target_version(store, txn);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto document = decode_cached(store, name, id, **value, *target);
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return CachedRow{std::move(*document), std::move(**value)};
}

// What a scan of a collection starts from: its table (none when the collection was never
// written) and the target version to decode its rows in.
struct ScanTable {
  std::optional<store_backend::Table> table;
  CRDTVersion version;
};
template <store_backend::Token K>
runtime::Task<std::expected<ScanTable, store::error::Error>> scan_table(const Store& store,
                                                                        transaction::Transaction<K>& txn,
                                                                        std::string_view name) {
  auto target = co_await target_version(store, txn);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto table = co_await open_table(store, backend_of(txn), name);
  if (!table) co_return std::unexpected(std::move(table.error()));
  co_return ScanTable{std::move(*table), *target};
}

// The rows of a full scan: every row of the collection's table (tombstones as `tombstone` says)
// with the target version to decode them in; no rows when the collection has no table.
struct ScanRows {
  std::optional<store_backend::RowStream> rows;
  CRDTVersion version;
};
template <store_backend::Token K>
runtime::Task<std::expected<ScanRows, store::error::Error>> scan_rows(const Store& store, transaction::Transaction<K>& txn,
                                                                      std::string_view name,
                                                                      store_backend::TombstoneFilter tombstone) {
  auto scan = co_await scan_table(store, txn, name);
  if (!scan) co_return std::unexpected(std::move(scan.error()));
  if (!scan->table) co_return ScanRows{std::nullopt, scan->version};
  auto rows = co_await backend_of(txn).get_range(*scan->table, store_backend::KeyRange::all(), std::nullopt, tombstone);
  if (!rows) co_return std::unexpected(store::error::Error(std::move(rows.error())));
  co_return ScanRows{std::move(*rows), scan->version};
}

// The info-level span of a collection operation.
inline logging::Span operation_span(std::string_view name) { return logging::Span(logging::Level::Info, name); }

// Runs the operation that `start()` returns inside `span`, entered around every resumption of the
// operation (a guard held across an await would leak onto whatever else the thread runs), so the
// events of each of its steps carry the span. Streams the operation returns are read later, outside
// it: their row work enters the span itself. A disabled span adds nothing.
template <class Start>
auto in_operation_span(logging::Span span, Start&& start) -> decltype(std::forward<Start>(start)()) {
  if (span.is_none()) return std::forward<Start>(start)();
  return utils::detail::in_span(std::move(span), std::forward<Start>(start)());
}

}  // namespace zelto::lume_peer_store::collection::detail
