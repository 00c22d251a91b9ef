// The reads that select rows by the commit id that last wrote them, and the tombstone-inclusive
// scan and count.
//
//   read                           no table      row absent/older  tombstone  undecodable row       backend failure mid-scan
//   changed_with_tombstones        empty stream  not yielded       yielded    skipped               error item (last)
//   changed                        empty stream  not yielded       dropped    skipped               error item (last)
//   get_if_changed_with_tombstone  none          none              returned   error "Document error: "
//   documents_with_tombstones      empty stream  -                 yielded    error item, goes on   error item (last)
//   count_with_tombstones          0             -                 counted    counted               -
//
// All decoding goes through the store's document cache. Commit ids are compared inclusively: a
// row written by commit `since` is included. A `since` beyond every commit id (even one that
// storage cannot represent) simply matches no row.
#include "logging/log.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/collection_access.h"
#include "lume_peer_store/collection/collection_rows.h"
#include "lume_peer_store/tables/undecodable_row.h"

namespace zelto::lume_peer_store::collection {

using store_backend::Row;
using store_backend::Token;
using namespace detail;

namespace {

runtime::Task<Collection::Result<DocumentStream>> changed_rows(const Store& store,
                                                               std::shared_ptr<const std::string> name,
                                                               store_backend::ReadTransaction& backend,
                                                               CRDTVersion version, std::uint64_t since,
                                                               bool order_by_key, bool with_tombstones,
                                                               logging::Span span) {
  auto table = co_await open_table(store, backend, *name);
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (!*table) co_return DocumentStream();
  auto rows = co_await backend.get_changed(**table, since, order_by_key);
  if (!rows) co_return std::unexpected(Collection::Error(std::move(rows.error())));
  co_return map_rows(std::move(*rows),
                     [store, name, version, with_tombstones, span](Row& row) -> std::optional<Item> {
                       auto entered = span.enter();
                       auto id = row_id(kCacheSkipMessage, *name, row);
                       if (!id) return std::nullopt;
                       auto document = decode_cached(store, *name, *id, row.value, version);
                       if (!document) return std::nullopt;  // the cache has logged and counted it
                       if (!with_tombstones) {
                         auto tombstone = is_tombstone(kCacheSkipMessage, *name, *document, row.value);
                         if (!tombstone || *tombstone) return std::nullopt;
                       }
                       return Item(std::move(*document));
                     });
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> changed_in(const Collection& coll, transaction::Transaction<K>& txn, std::uint64_t since,
                                                             bool order_by_key, bool with_tombstones,
                                                             logging::Span span) {
  auto target = co_await target_version(coll.store(), txn);
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await changed_rows(coll.store(), coll.shared_name(), backend_of(txn), *target, since, order_by_key,
                                  with_tombstones, std::move(span));
}

template <Token K>
runtime::Task<Collection::Result<std::optional<Collection::Document>>> read_if_changed(const Collection& coll,
                                                                                       transaction::Transaction<K>& txn,
                                                                                       const types::DocumentId& id,
                                                                                       std::uint64_t since) {
  auto row = co_await read_cached(coll.store(), txn, coll.name(), id, [&](auto& backend, const auto& table) {
    return backend.get_if_changed(table, id.bytes(), since);
  });
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::nullopt;
  co_return std::move((*row)->document);
}

}  // namespace

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::changed_with_tombstones(Txn<K>& txn,
                                                                                     std::uint64_t since,
                                                                                     bool order_by_key) const {
  auto span = operation_span("changed_with_tombstones");
  return in_operation_span(span, [&] { return changed_in(*this, txn, since, order_by_key, true, span); });
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::changed(Txn<K>& txn, std::uint64_t since,
                                                                      bool order_by_key) const {
  // `changed` is the tombstone-inclusive scan with its tombstones dropped, and has no span of its
  // own: its events carry the scan's.
  auto span = operation_span("changed_with_tombstones");
  return in_operation_span(span, [&] { return changed_in(*this, txn, since, order_by_key, false, span); });
}

template <Token K>
runtime::Task<Collection::Result<std::optional<Collection::Document>>> Collection::get_if_changed_with_tombstone(
    Txn<K>& txn, const types::DocumentId& id, std::uint64_t since) const {
  return in_operation_span(operation_span("get_if_changed_with_tombstone"),
                           [&] { return read_if_changed(*this, txn, id, since); });
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::documents_with_tombstones(Txn<K>& txn) const {
  auto scan = co_await scan_rows(store_, txn, *name_, /*tombstone=*/std::nullopt);
  if (!scan) co_return std::unexpected(std::move(scan.error()));
  if (!scan->rows) co_return DocumentStream();
  auto store = store_;
  auto name = name_;
  CRDTVersion version = scan->version;
  co_return map_rows(std::move(*scan->rows), [store, name, version](Row& row) -> std::optional<Item> {
    auto id = types::DocumentId::from_untrusted_tlv(row.key);
    if (!id) {
      // Reported as the cache reports an undecodable value: an error item in the row's place.
      auto error = damaged_key_error(row.key, id.error());
      report_undecodable_row(kCacheSkipMessage, *name, damaged_key_text(row.key), row.value, error.message());
      return Item(std::unexpect, store::error::Error(std::move(error)));
    }
    auto document = decode_cached(store, *name, *id, row.value, version);
    if (!document) return Item(std::unexpect, std::move(document.error()));
    return Item(std::move(*document));
  });
}

template <Token K>
runtime::Task<Collection::Result<std::uint64_t>> Collection::count_with_tombstones(Txn<K>& txn) const {
  auto& backend = backend_of(txn);
  auto table = co_await open_table(store_, backend, *name_);
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (!*table) co_return 0;
  auto count = co_await backend.count_range(**table, store_backend::KeyRange::all(), /*tombstone=*/std::nullopt);
  if (!count) co_return std::unexpected(Error(std::move(count.error())));
  co_return *count;
}

#define ZELTO_CHANGE_SCANS(K)                                                                                  \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::changed_with_tombstones<K>(           \
      Txn<K>&, std::uint64_t, bool) const;                                                                    \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::changed<K>(Txn<K>&, std::uint64_t,    \
                                                                                   bool) const;              \
  template runtime::Task<Collection::Result<std::optional<Collection::Document>>>                              \
  Collection::get_if_changed_with_tombstone<K>(Txn<K>&, const types::DocumentId&, std::uint64_t) const;       \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::documents_with_tombstones<K>(         \
      Txn<K>&) const;                                                                                         \
  template runtime::Task<Collection::Result<std::uint64_t>> Collection::count_with_tombstones<K>(Txn<K>&) const;

ZELTO_CHANGE_SCANS(Token::ReadOnly)
ZELTO_CHANGE_SCANS(Token::ReadWrite)
#undef ZELTO_CHANGE_SCANS

}  // namespace zelto::lume_peer_store::collection
