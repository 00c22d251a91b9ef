// Reads of a collection by id and by full or filtered scan.
//
// What each read gives for an absent, a tombstoned and an undecodable document:
//
//   read                         absent / no table  tombstone       undecodable row
//   get                          none               none            error "Document error: "
//   get_with_tombstone           none               the tombstone   error "Document error: "
//   get_multiple                 not yielded        not yielded     skipped
//   get_multiple_with_tombstone  not yielded        yielded         skipped
//   get_uncached                 none               none            skipped (none)
//   documents                    empty stream       not yielded     skipped
//   documents_filtered           empty stream       not yielded     skipped
//   document_cursor              no items           not yielded     skipped
//
// A document on which the filtered scan's predicate fails to evaluate (beyond a shape it does not
// expect, which is no match) is yielded as the store's document CRDT error for its id, in its key
// position, and the scan goes on: each reader decides whether the failure ends its query.
//
// Every undecodable row (a damaged key included) is reported once at ERROR with its collection,
// length, fingerprint and the kinds of its decoding error, never its bytes or its id, and counted in
// zelto.store.database.undecodable_documents_skipped for its collection; the row is left as it is.
// The reads by several ids and the filtered scan report their skips too, where they could pass over
// them in silence: a row that no read can turn into a document is data the application has lost,
// and a skip that leaves no trace in the log or the counter would hide that.
// Point reads and the tombstone-inclusive read go through the store's document cache; the others
// decode directly and leave the cache alone.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "logging/log.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/collection_access.h"
#include "lume_peer_store/collection/collection_rows.h"
#include "lume_peer_store/tables/undecodable_row.h"
#include "tlv/envelope.h"

namespace zelto::lume_peer_store::collection {

using store_backend::Row;
using store_backend::Token;
using namespace detail;

namespace {

// The predicate failures of one filtered scan by row key. The backend keeps such a row (the test
// runs on its worker, where there is no item to put the failure in) and the stream yields the
// failure in its place.
class FilterFailures {
 public:
  void record(store_backend::ByteView key, store::error::Error error) {
    std::lock_guard lock(mutex_);
    by_key_.insert_or_assign(store_backend::Bytes(key.begin(), key.end()), std::move(error));
    any_.store(true, std::memory_order_release);
  }
  std::optional<store::error::Error> take(const store_backend::Bytes& key) {
    // A row reaches the reader after its test ran, so a scan without failures never takes the lock.
    if (!any_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (by_key_.empty()) return std::nullopt;
    auto node = by_key_.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

 private:
  std::atomic<bool> any_{false};
  std::mutex mutex_;
  std::map<store_backend::Bytes, store::error::Error, store_backend::KeyLess> by_key_;
};

// The decoding failure of a row as its report shows it: by its kinds, as the decoded reads report
// theirs, since the error's message names the document and may quote its values.
std::string undecodable_text(types::DocumentId id, crdt::Error error) {
  return store::document::Error::serialization_error(std::move(id), std::move(error)).log_text();
}

// The live document of a row read by id without the cache: none when it is a tombstone, or when
// it does not decode (reported). A plain call, so that the decoded document and its checks take
// no room in the read's frame.
std::optional<Collection::Document> live_uncached(const std::string& collection, const types::DocumentId& id,
                                                  std::span<const std::uint8_t> value, crdt::CRDTVersion target) {
  auto document = decode_direct(id, value, target);
  if (!document) {
    report_undecodable_row(kIdReadSkipMessage, collection, id.to_string(), value, document.error().log_text());
    return std::nullopt;
  }
  // The backend leaves tombstones out of get_multiple by their column; a single row is told by
  // its document, as a point read tells it.
  auto tombstone = is_tombstone(kIdReadSkipMessage, collection, *document, value);
  if (!tombstone || *tombstone) return std::nullopt;
  return std::move(*document);
}

// get_uncached's row once its table and version are known.
runtime::Task<Collection::Result<std::optional<Collection::Document>>> uncached_row(
    store_backend::ReadTransaction& backend, store_backend::Table table, const std::string& collection,
    const types::DocumentId& id, crdt::CRDTVersion target) {
  auto value = co_await backend.get(table, id.bytes());
  if (!value) co_return std::unexpected(Collection::Error(std::move(value.error())));
  if (!*value) co_return std::nullopt;
  co_return live_uncached(collection, id, **value, target);
}

// get_uncached where the version or the table has to be read first.
template <Token K>
runtime::Task<Collection::Result<std::optional<Collection::Document>>> uncached_after_reads(
    const Collection& coll, transaction::Transaction<K>& txn, const types::DocumentId& id) {
  auto target = co_await target_version(coll.store(), txn);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto& backend = backend_of(txn);
  auto table = co_await open_table(coll.store(), backend, coll.name());
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (!*table) co_return std::nullopt;
  co_return co_await uncached_row(backend, std::move(**table), coll.name(), id, *target);
}

template <Token K>
runtime::Task<Collection::Result<std::optional<Collection::Document>>> read_with_tombstone(
    const Collection& coll, transaction::Transaction<K>& txn, const types::DocumentId& id) {
  auto row = co_await read_cached(coll.store(), txn, coll.name(), id, [&](auto& backend, const auto& table) {
    return backend.get(table, id.bytes());
  });
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::nullopt;
  co_return std::move((*row)->document);
}

template <Token K>
runtime::Task<Collection::Result<std::optional<Collection::Document>>> read_live(const Collection& coll,
                                                                                 transaction::Transaction<K>& txn,
                                                                                 const types::DocumentId& id) {
  auto row = co_await read_cached(coll.store(), txn, coll.name(), id, [&](auto& backend, const auto& table) {
    return backend.get(table, id.bytes());
  });
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::nullopt;
  auto tombstone = is_tombstone(kCacheSkipMessage, coll.name(), (*row)->document, (*row)->bytes);
  if (!tombstone) co_return std::unexpected(Collection::Error(std::move(tombstone.error())));
  if (*tombstone) co_return std::nullopt;
  co_return std::move((*row)->document);
}

}  // namespace

template <Token K>
runtime::Task<Collection::Result<std::optional<Collection::Document>>> Collection::get_with_tombstone(
    Txn<K>& txn, const types::DocumentId& id) const {
  return in_operation_span(operation_span("get_with_tombstone"), [&] { return read_with_tombstone(*this, txn, id); });
}

template <Token K>
runtime::Task<Collection::Result<std::optional<Collection::Document>>> Collection::get(
    Txn<K>& txn, const types::DocumentId& id) const {
  return in_operation_span(operation_span("get"), [&] { return read_live(*this, txn, id); });
}

template <Token K>
runtime::Task<Collection::Result<std::optional<Collection::Document>>> Collection::get_uncached(
    Txn<K>& txn, const types::DocumentId& id) const {
  // A plain call: where both are known without a read, only the row's read is a task.
  auto& backend = backend_of(txn);
  if (auto target = target_version_now(store_)) {
    if (auto table = open_table_now(store_, backend, *name_)) {
      return uncached_row(backend, std::move(*table), *name_, id, *target);
    }
  }
  return uncached_after_reads(*this, txn, id);
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::get_multiple_keys(
    Txn<K>& txn, std::vector<store_backend::Bytes> keys, bool with_tombstones) const {
  // Only the tombstone-inclusive read has a span of its own.
  auto span = with_tombstones ? operation_span("get_multiple_with_tombstone") : logging::Span();
  return in_operation_span(span, [&] { return read_multiple(txn, std::move(keys), with_tombstones, span); });
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::read_multiple(Txn<K>& txn,
                                                                           std::vector<store_backend::Bytes> keys,
                                                                           bool with_tombstones,
                                                                           logging::Span span) const {
  auto target = co_await target_version(store_, txn);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Sorted and unique, so that the backend reads each row once and in key order. A statement's
  // ids mostly come in that order already, which one pass tells.
  const auto key_less = [](const auto& a, const auto& b) { return store_backend::compare_keys(a, b) < 0; };
  if (!std::ranges::is_sorted(keys, key_less)) std::ranges::sort(keys, key_less);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto& backend = backend_of(txn);
  auto table = co_await open_table(store_, backend, *name_);
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (!*table || keys.empty()) co_return DocumentStream();
  auto rows = co_await backend.get_multiple(**table, keys, /*skip_tombstones=*/!with_tombstones);
  if (!rows) co_return std::unexpected(Error(std::move(rows.error())));
  auto name = name_;
  CRDTVersion version = *target;
  if (with_tombstones) {
    auto store = store_;
    co_return map_rows(std::move(*rows), [store, name, version, span](Row& row) -> std::optional<Item> {
      auto entered = span.enter();
      auto id = row_id(kCacheSkipMessage, *name, row);
      if (!id) return std::nullopt;
      auto document = decode_cached(store, *name, *id, row.value, version);
      if (!document) return std::nullopt;  // the cache has logged and counted it
      return Item(std::move(*document));
    });
  }
  const bool tombstone_column = (*table)->is_collection();
  co_return map_rows(std::move(*rows), [name, version, tombstone_column](Row& row) {
    auto item = direct_item(kIdReadSkipMessage, *name, row, version);
    if (item && !tombstone_column) {
      // Without the column the backend could not leave tombstones out.
      auto tombstone = is_tombstone(kIdReadSkipMessage, *name, **item, row.value);
      if (!tombstone || *tombstone) item.reset();
    }
    return item;
  });
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::documents(Txn<K>& txn) const {
  auto span = operation_span("documents");
  return in_operation_span(span, [&] { return scan_documents(txn, span); });
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::scan_documents(Txn<K>& txn, logging::Span span) const {
  auto scan = co_await scan_rows(store_, txn, *name_, /*tombstone=*/false);
  if (!scan) co_return std::unexpected(std::move(scan.error()));
  if (!scan->rows) co_return DocumentStream();
  auto name = name_;
  CRDTVersion version = scan->version;
  co_return map_rows(std::move(*scan->rows), [name, version, span](Row& row) {
    auto entered = span.enter();
    return direct_item(kScanSkipMessage, *name, row, version);
  });
}

template <Token K>
runtime::Task<Collection::Result<DocumentStream>> Collection::documents_filtered(
    Txn<K>& txn, std::shared_ptr<const DocumentPredicate> predicate) const {
  auto scan = co_await scan_table(store_, txn, *name_);
  if (!scan) co_return std::unexpected(std::move(scan.error()));
  if (!scan->table) co_return DocumentStream();
  auto& backend = backend_of(txn);
  auto name = name_;
  auto failures = std::make_shared<FilterFailures>();
  // Runs on the backend's worker: the predicate sees the row as stored (no migration). A row
  // that does not decode fails the test and is reported here, once; the rows that pass are
  // decoded again below for the caller.
  store_backend::RowPredicate test = [name, predicate, failures](store_backend::ByteView key,
                                                                 store_backend::ByteView value) {
    auto id = types::DocumentId::from_untrusted_tlv(key);
    if (!id) {
      report_undecodable_row(kScanSkipMessage, *name, damaged_key_text(key), value,
                             damaged_key_error(key, id.error()).message());
      return false;
    }
    auto envelope = tlv::decode_lenient(value);
    if (!envelope) {
      report_undecodable_row(kScanSkipMessage, *name, id->to_string(), value,
                             undecodable_text(*id, crdt::Error::deserialization_error(envelope.error())));
      return false;
    }
    auto document = crdt::document::Document::from_tlv(std::move(*envelope));
    if (!document) {
      report_undecodable_row(kScanSkipMessage, *name, id->to_string(), value,
                             undecodable_text(*id, std::move(document.error())));
      return false;
    }
    auto matching = predicate->matches(*id, *document);
    if (!matching) {
      failures->record(key, store::error::Error::crdt_document(std::move(*id), std::move(matching.error())));
      return true;
    }
    return *matching;
  };
  auto rows = co_await backend.get_range_filtered(*scan->table, store_backend::KeyRange::all(), std::nullopt,
                                                  /*tombstone=*/false, std::move(test));
  if (!rows) co_return std::unexpected(Error(std::move(rows.error())));
  CRDTVersion version = scan->version;
  co_return map_rows(std::move(*rows), [name, version, failures](Row& row) -> std::optional<Item> {
    if (auto failure = failures->take(row.key)) return Item(std::unexpect, std::move(*failure));
    return direct_item(kScanSkipMessage, *name, row, version);
  });
}

template <Token K>
runtime::Task<Collection::Result<DocumentCursor>> Collection::document_cursor(
    Txn<K>& txn, std::shared_ptr<const DocumentPredicate> predicate) const {
  auto scan = co_await scan_table(store_, txn, *name_);
  if (!scan) co_return std::unexpected(std::move(scan.error()));
  if (!scan->table) co_return DocumentCursor();
  auto rows = backend_of(txn).range_cursor(*scan->table, store_backend::KeyRange::all(), /*tombstone=*/false);
  if (!rows) co_return std::unexpected(Error(std::move(rows.error())));
  co_return DocumentCursor(std::move(*rows), name_, scan->version, std::move(predicate));
}

#define ZELTO_COLLECTION_READS(K)                                                                              \
  template runtime::Task<Collection::Result<std::optional<Collection::Document>>> Collection::get<K>(          \
      Txn<K>&, const types::DocumentId&) const;                                                               \
  template runtime::Task<Collection::Result<std::optional<Collection::Document>>>                              \
  Collection::get_with_tombstone<K>(Txn<K>&, const types::DocumentId&) const;                                 \
  template runtime::Task<Collection::Result<std::optional<Collection::Document>>> Collection::get_uncached<K>(  \
      Txn<K>&, const types::DocumentId&) const;                                                               \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::get_multiple_keys<K>(                 \
      Txn<K>&, std::vector<store_backend::Bytes>, bool) const;                                                \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::documents<K>(Txn<K>&) const;          \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::read_multiple<K>(                     \
      Txn<K>&, std::vector<store_backend::Bytes>, bool, logging::Span) const;                                 \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::scan_documents<K>(Txn<K>&,            \
                                                                                           logging::Span) const; \
  template runtime::Task<Collection::Result<DocumentStream>> Collection::documents_filtered<K>(                \
      Txn<K>&, std::shared_ptr<const DocumentPredicate>) const;                                               \
  template runtime::Task<Collection::Result<DocumentCursor>> Collection::document_cursor<K>(                  \
      Txn<K>&, std::shared_ptr<const DocumentPredicate>) const;

ZELTO_COLLECTION_READS(Token::ReadOnly)
ZELTO_COLLECTION_READS(Token::ReadWrite)
#undef ZELTO_COLLECTION_READS

}  // namespace zelto::lume_peer_store::collection
