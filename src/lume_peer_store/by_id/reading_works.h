#pragma once
// The works that only read the write transaction registered under an id, and the reading steps
// they share with statements that run in a read transaction (a registered one, or one of the
// caller's own): each step is a function over any store transaction, and each work runs it on
// the registered write transaction under the record's lock taken for reading. Reading works of
// one transaction therefore run at the same time; a writing work waits until they are done.
//
// None of them writes, marks a collection changed or sets an operation hint.
//
// The two scans stream into an exchange of the caller's: their items go out as the reader takes
// them, and a scan keeps the transaction (and its share of the write slot) until its stream has
// ended or the reader has stopped the exchange, so a commit by id waits for it.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logging/panic.h"
#include "lume_peer_store/by_id/writing_works.h"
#include "lume_peer_store/collection/zql_indexes.h"
#include "lume_peer_store/query/ql_predicate.h"
#include "runtime/channel.h"
#include "store_backend/backend.h"
#include "types/value/value_ord.h"
#include "zql/exchange/exchange.h"

namespace zelto::lume_peer_store::by_id {

template <store_backend::Token K>
using StoreTxn = transaction::Transaction<K>;
using DocumentsById = std::map<types::ValueOrd, Document>;
template <class E>
using ScanSender = zql::exchange::Sender<zql::value::ScanItem, E>;
template <class E>
using IndexEntrySender = zql::exchange::Sender<zql::access::IndexEntry, E>;

// Items of a collection scan sent in one exchange operation.
inline constexpr std::size_t kScanBatch = 64;

// The write transaction of the record, for a work that holds the record's lock for reading.
// Reading works only call the store's reads, which a transaction serves to several holders at
// once (as it does for a registered read transaction); the lock keeps every writer out.
inline transaction::WriteTransaction& read_locked(const transaction::WriteTransaction& txn) {
  return const_cast<transaction::WriteTransaction&>(txn);
}

// ---- the reading steps, over any store transaction

// Whether "__collections" (the collection given) holds a live record named after `name`. A name
// that cannot be a document id is the store's OtherError with the id error's debug text.
template <store_backend::Token K>
runtime::Task<store::error::Result<bool>> is_collection(const Collection& collections, StoreTxn<K>& txn,
                                                        std::string name);

// The "name" strings of the live records of "__collections", in the collection's order; records
// without a string name are skipped.
template <store_backend::Token K>
runtime::Task<store::error::Result<std::vector<std::string>>> list_collections(const Collection& collections,
                                                                               StoreTxn<K>& txn);

// The live documents among the ids, into `out` keyed by the id's value.
template <store_backend::Token K>
runtime::Task<store::error::Result<void>> get_by_id(const Collection& collection, StoreTxn<K>& txn,
                                                    std::set<types::DocumentId> ids, DocumentsById& out);

// The scan of a collection access: the live documents (those the query's filter takes, when a
// query is given), the first `offset` skipped, at most `limit` sent, in batches of kScanBatch.
// Every failure reaches the reader as the exchange's error item (`to_error` makes it from the
// store error); a reader that stops the exchange ends the scan. The exchange is closed once, here,
// whatever the outcome.
template <store_backend::Token K, class E, class ToError>
runtime::Task<void> core_scan_collection(const Collection& collection, StoreTxn<K>& txn,
                                         const std::optional<StoreQuery>& query, std::uint64_t limit,
                                         std::uint64_t offset, const ItemContext& context, ScanSender<E>& sender,
                                         ToError to_error);

// The index scan: a failure to start it goes to `started` (which is otherwise released empty,
// before the first entry is sent); then every entry is sent, whether or not anybody reads, and
// an error of the index stream ends the scan with that error. The exchange is left open: its
// owner closes it.
template <store_backend::Token K, class E>
runtime::Task<store::error::Result<void>> index_scan(const lume_peer_store::LumePeerStore& store, StoreTxn<K>& txn,
                                                     const zql_shared::IndexDescriptor& index,
                                                     const store_backend::IndexKeySpan& span,
                                                     IndexEntrySender<E>& sender,
                                                     runtime::oneshot::Sender<store::error::Error> started);

// An index hit as the engine takes it: a missing key value becomes null.
zql::access::IndexEntry to_index_entry(store_backend::IndexScanItem item);

// ---- the works

struct IsCollection {
  Collection collections;  // "__collections"
  std::string name;
  runtime::Task<store::error::Result<bool>> operator()(WriteRecord& record);
};

struct ListCollections {
  Collection collections;  // "__collections"
  runtime::Task<store::error::Result<std::vector<std::string>>> operator()(WriteRecord& record);
};

// The number of live documents; a collection without a table has none.
struct CollectionCount {
  std::string collection;
  runtime::Task<store::error::Result<std::uint64_t>> operator()(WriteRecord& record);
};

// The caller lends the map and builds its answer from it afterwards.
struct GetById {
  Collection collection;
  std::set<types::DocumentId> ids;
  DocumentsById& out;
  runtime::Task<store::error::Result<void>> operator()(WriteRecord& record);
};

struct ListIndexes {
  lume_peer_store::LumePeerStore store;
  std::string collection;
  std::vector<zql_shared::IndexPath> paths;
  runtime::Task<store::error::Result<std::vector<zql_shared::IndexDescriptor>>> operator()(WriteRecord& record);
};

// None when the collection has no index of that name.
struct IndexByName {
  lume_peer_store::LumePeerStore store;
  std::string index;
  std::string collection;
  runtime::Task<store::error::Result<std::optional<zql_shared::IndexDescriptor>>> operator()(WriteRecord& record);
};

// The collection scan. The caller's task keeps the sender in `slot` and takes it back only when
// the wrapper refused the work; the work takes it out once.
template <class E, class ToError>
struct CollectionScan {
  Collection collection;
  std::optional<StoreQuery> query;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t offset = 0;
  ItemContext context;
  std::unique_ptr<ScanSender<E>>& slot;
  ToError to_error;

  runtime::Task<void> operator()(WriteRecord& record) {
    auto guard = co_await record.transaction.read();
    if (!slot) zelto::panic("sender taken exactly once by the closure");
    std::unique_ptr<ScanSender<E>> sender = std::move(slot);
    co_await core_scan_collection(collection, read_locked(*guard), query, limit, offset, context, *sender, to_error);
  }
};

// The index scan; `started` is owned by the work, so a work that never runs releases it empty.
template <class E>
struct IndexScan {
  lume_peer_store::LumePeerStore store;
  zql_shared::IndexDescriptor index;
  store_backend::IndexKeySpan span;
  IndexEntrySender<E>& sender;
  runtime::oneshot::Sender<store::error::Error> started;

  runtime::Task<store::error::Result<void>> operator()(WriteRecord& record) {
    auto guard = co_await record.transaction.read();
    co_return co_await index_scan(store, read_locked(*guard), index, span, sender, std::move(started));
  }
};

// ---- implementation of the scans

template <store_backend::Token K, class E, class ToError>
runtime::Task<void> core_scan_collection(const Collection& collection, StoreTxn<K>& txn,
                                         const std::optional<StoreQuery>& query, std::uint64_t limit,
                                         std::uint64_t offset, const ItemContext& context, ScanSender<E>& sender,
                                         ToError to_error) {
  using zql::exchange::SendOutcome;
  std::optional<store::error::Result<DocumentStream>> opened;
  if (query && !query->filter.is_always_true()) {
    opened.emplace(co_await collection.documents_filtered(txn, ::zelto::lume_peer_store::query::ql_document_predicate(*query->filter.predicate())));
  } else {
    opened.emplace(co_await collection.documents(txn));
  }
  if (!*opened) {
    E err = to_error(std::move(opened->error()));
    (void)co_await sender.error(std::move(err));
    sender.close();
    co_return;
  }
  DocumentStream stream = std::move(**opened);
  opened.reset();

  std::uint64_t read = 0;
  // limit + offset, saturating: a scan asked for everything after an offset reads to the end.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end = limit > kMax - offset ? kMax : limit + offset;
  std::vector<zql::value::ScanItem> batch;
  batch.reserve(kScanBatch);
  bool stopped = false;
  while (read != end) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) {
      if (!batch.empty()) {
        auto sent = co_await sender.send_batch(std::exchange(batch, {}));
        if (sent != SendOutcome::Delivered) {
          stopped = true;
          break;
        }
      }
      E err = to_error(std::move(item->error()));
      (void)co_await sender.error(std::move(err));
      stopped = true;
      break;
    }
    ++read;
    if (read <= offset) continue;
    auto [id, crdt] = std::move(**item).into_id_and_crdt();
    batch.push_back(context.scan_item(std::move(id), std::move(crdt)));
    if (batch.size() == kScanBatch) {
      auto sent = co_await sender.send_batch(std::exchange(batch, {}));
      batch.reserve(kScanBatch);
      if (sent != SendOutcome::Delivered) {
        stopped = true;
        break;
      }
    }
  }
  if (!stopped && !batch.empty()) (void)co_await sender.send_batch(std::move(batch));
  sender.close();
}

template <store_backend::Token K, class E>
runtime::Task<store::error::Result<void>> index_scan(const lume_peer_store::LumePeerStore& store, StoreTxn<K>& txn,
                                                     const zql_shared::IndexDescriptor& index,
                                                     const store_backend::IndexKeySpan& span,
                                                     IndexEntrySender<E>& sender,
                                                     runtime::oneshot::Sender<store::error::Error> started) {
  auto stream = co_await ::zelto::lume_peer_store::collection::zql_index_scan(store, txn, index, span);
  if (!stream) {
    // Nobody waiting any more: the error goes with the channel.
    (void)std::move(started).send(std::move(stream.error()));
    co_return store::error::Result<void>{};
  }
  { auto released = std::move(started); }
  while (true) {
    auto item = co_await stream->next();
    if (!item) co_return store::error::Result<void>{};
    if (!*item) co_return std::unexpected(store::error::Error::database(std::move(item->error())));
    auto entry = to_index_entry(std::move(**item));
    (void)co_await sender.send(std::move(entry));
  }
}

}  // namespace zelto::lume_peer_store::by_id
