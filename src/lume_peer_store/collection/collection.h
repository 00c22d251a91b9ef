#pragma once
// Collection: the handle through which the documents of one named collection are read and
// written. It holds the store, the validated name and the instance's service registry, and no
// transaction and no table: every operation runs in the store transaction it is given, opens the
// collection's table through the store and never commits or rolls back.
//
// Rows of a collection table ("coll_" + lowercase hex of the name):
//   k          the document id's TLV bytes (primary key; table order is byte order of k)
//   v          the stored document (TLV container of the CRDT document, slim or archived)
//   s          commit id of the transaction that last wrote the row (indexed)
//   tombstone  1 for a removal tombstone, else 0
// A collection that was never written has no table; reads see it empty and never create it.
//
// Reads whose names end in _with_tombstone(s) return tombstones as documents; the others never do.
// A stored row that cannot be turned into a document is never repaired: each read skips it or
// reports it (see the table in collection_reads.cc), and logs and counts it once.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "lume_peer_store/collection/document_cursor.h"
#include "lume_peer_store/collection/document_predicate.h"
#include "lume_peer_store/tables/document_stream.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/transaction.h"
#include "lume_peer_store/write/write_policy.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "store/document.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "types/ids/document_id.h"
#include "zql/resolver/records/modification.h"
#include "zql_shared/index.h"
#include "zql_shared/insert_fields.h"
#include "zql_shared/mutators.h"

namespace zelto::logging {
class Span;
}

namespace zelto::lume_peer_store::collection {

struct PreparedBatchedWrite;
struct BatchedWriteState;
struct ReceivedDiff;

using Store = ::zelto::lume_peer_store::lume_peer_store::LumePeerStore;

class Collection {
 public:
  using Document = store::document::Document;
  using Error = store::error::Error;
  template <class T>
  using Result = std::expected<T, Error>;
  template <store_backend::Token K>
  using Txn = transaction::Transaction<K>;

  // The name must have passed the collection-name validator (LumePeerStore::collection does it).
  Collection(Store store, std::shared_ptr<const std::string> name,
             service_registry::ServiceRegistry services);

  const std::string& name() const noexcept { return *name_; }
  const std::shared_ptr<const std::string>& shared_name() const noexcept { return name_; }
  const Store& store() const noexcept { return store_; }
  const service_registry::ServiceRegistry& services() const noexcept { return services_; }

  // ---- reads by id and full scans

  // The live document; none when absent or a tombstone.
  template <store_backend::Token K>
  runtime::Task<Result<std::optional<Document>>> get(Txn<K>& txn, const types::DocumentId& id) const;
  // The document, tombstone or not; none when absent.
  template <store_backend::Token K>
  runtime::Task<Result<std::optional<Document>>> get_with_tombstone(Txn<K>& txn, const types::DocumentId& id) const;

  // The live document as get_multiple reads it (decoded here, past the store's document cache;
  // an undecodable row skipped), in one backend read instead of a stream.
  template <store_backend::Token K>
  runtime::Task<Result<std::optional<Document>>> get_uncached(Txn<K>& txn, const types::DocumentId& id) const;
  // The live documents among the ids (any order; each found id once).
  template <store_backend::Token K, std::ranges::input_range Ids>
  runtime::Task<Result<DocumentStream>> get_multiple(Txn<K>& txn, const Ids& ids) const {
    return get_multiple_keys(txn, id_keys(ids), /*with_tombstones=*/false);
  }
  // The documents among the ids, tombstones included.
  template <store_backend::Token K, std::ranges::input_range Ids>
  runtime::Task<Result<DocumentStream>> get_multiple_with_tombstone(Txn<K>& txn, const Ids& ids) const {
    return get_multiple_keys(txn, id_keys(ids), /*with_tombstones=*/true);
  }

  // Every live document, in ascending key order.
  template <store_backend::Token K>
  runtime::Task<Result<DocumentStream>> documents(Txn<K>& txn) const;
  // The live documents that satisfy the predicate, in ascending key order. The predicate runs
  // inside the backend's scan on its worker thread; a document it fails to evaluate on comes as
  // an error item (CRDTDocumentError with its id) in its place.
  template <store_backend::Token K>
  runtime::Task<Result<DocumentStream>> documents_filtered(Txn<K>& txn,
                                                           std::shared_ptr<const DocumentPredicate> predicate) const;
  // documents, or with a predicate documents_filtered, as a cursor its reader steps
  // (document_cursor.h): the same items in the same order. The predicate runs where the cursor
  // reads, on the row's document decoded once for the predicate and the item.
  template <store_backend::Token K>
  runtime::Task<Result<DocumentCursor>> document_cursor(Txn<K>& txn,
                                                        std::shared_ptr<const DocumentPredicate> predicate) const;

  // ---- change and tombstone scans

  // The rows whose commit id is at least `since`, tombstones included, in commit-id order (key
  // order when `order_by_key`). A `since` beyond every commit id yields nothing.
  template <store_backend::Token K>
  runtime::Task<Result<DocumentStream>> changed_with_tombstones(Txn<K>& txn, std::uint64_t since,
                                                                bool order_by_key) const;
  // changed_with_tombstones without its tombstones.
  template <store_backend::Token K>
  runtime::Task<Result<DocumentStream>> changed(Txn<K>& txn, std::uint64_t since, bool order_by_key) const;
  // The document, tombstone included, when its row's commit id is at least `since`; none when the
  // row is older or absent.
  template <store_backend::Token K>
  runtime::Task<Result<std::optional<Document>>> get_if_changed_with_tombstone(Txn<K>& txn,
                                                                               const types::DocumentId& id,
                                                                               std::uint64_t since) const;
  // Every row as a document, tombstones included, in ascending key order.
  template <store_backend::Token K>
  runtime::Task<Result<DocumentStream>> documents_with_tombstones(Txn<K>& txn) const;
  // The number of rows, tombstones included.
  template <store_backend::Token K>
  runtime::Task<Result<std::uint64_t>> count_with_tombstones(Txn<K>& txn) const;

  // ---- ZQL index definitions (zql_indexes.h): the collection's list, through the store's cache.
  template <store_backend::Token K>
  runtime::Task<Result<std::vector<zql_shared::IndexDescriptor>>> get_indexes(Txn<K>& txn) const;

  // ---- writes (the rules: collection_write.h, batched_write.h; the store side:
  // collection_write_access.cc). All run in the caller's write transaction and never commit.

  // Stores `doc` over `previous` (the stored version it replaces): the row, its index postings,
  // the changed-collection mark and the modification event.
  runtime::Task<Result<void>> write(transaction::WriteTransaction& txn, Document doc, const Document* previous) const;
  // Merge a whole document with its stored version (tombstone or live) and write it.
  runtime::Task<Result<types::DocumentId>> insert(transaction::WriteTransaction& txn, Document doc) const;
  runtime::Task<Result<void>> update(transaction::WriteTransaction& txn, Document doc) const;
  // Writes a document value under a write strategy (write_policy.h has the table).
  runtime::Task<Result<types::DocumentId>> insert_value_with_strategy(transaction::WriteTransaction& txn,
                                                                      types::DocumentId id, types::Value value,
                                                                      WriteStrategy strategy) const;
  runtime::Task<Result<void>> upsert_with_strategy(transaction::WriteTransaction& txn, Document doc,
                                                   std::optional<Document> stored, std::optional<TraceRequest> trace,
                                                   WriteStrategy strategy) const;
  runtime::Task<Result<AuthoredDocument>> new_doc_from_value(transaction::WriteTransaction& txn, types::DocumentId id,
                                                             const types::Value& value, WriteStrategy strategy) const;
  void maybe_trace_change(transaction::WriteTransaction& txn, const std::optional<TraceRequest>& request) const;
  // Removal as a tombstone that replicates; the id when a live document was removed.
  runtime::Task<Result<std::optional<types::DocumentId>>> remove(transaction::WriteTransaction& txn,
                                                                types::DocumentId id) const;
  runtime::Task<std::vector<Result<std::optional<types::DocumentId>>>> remove_ids(
      transaction::WriteTransaction& txn, std::vector<types::DocumentId> ids) const;
  // Batched writes: prepare once, accumulate per document, finish once.
  runtime::Task<Result<PreparedBatchedWrite>> prepare_batched_write(transaction::WriteTransaction& txn) const;
  runtime::Task<Result<Document>> accumulate_write(const crdt::ActorId& local_actor, Document doc,
                                                   const Document* previous, transaction::WriteTransaction& txn,
                                                   const PreparedBatchedWrite& prepared,
                                                   BatchedWriteState& state) const;
  runtime::Task<Result<void>> finish_batched_write(const PreparedBatchedWrite& prepared, BatchedWriteState& state,
                                                   transaction::WriteTransaction& txn, bool mark_changed) const;

  // ---- ZQL mutations (the rules and the conflict policy: collection_mutations.h)
  // INSERT: the documents written, in ascending id order.
  runtime::Task<Result<std::vector<Document>>> exec_mutations(
      transaction::WriteTransaction& txn, std::map<types::DocumentId, zql_shared::MapMutators> mutations,
      zql::resolver::modification::ConflictStrategy strategy, crdt::CRDTVersion target) const;
  // The same for fields a new document may be built from directly (zql_shared::InsertFields).
  runtime::Task<Result<std::vector<Document>>> exec_insert_fields(
      transaction::WriteTransaction& txn, std::map<types::DocumentId, zql_shared::InsertFields> fields,
      zql::resolver::modification::ConflictStrategy strategy, crdt::CRDTVersion target) const;
  // UPDATE of matched documents: the documents written, in list order.
  runtime::Task<Result<std::vector<Document>>> update_docs_with_mutations_batch(
      transaction::WriteTransaction& txn, std::vector<std::pair<Document, zql_shared::MapMutators>> updates,
      crdt::CRDTVersion target) const;
  runtime::Task<Result<Document>> update_doc_with_mutations(transaction::WriteTransaction& txn, Document doc,
                                                            zql_shared::MapMutators mutators,
                                                            crdt::CRDTVersion target) const;
  runtime::Task<Result<std::optional<Document>>> exec_mutation(transaction::WriteTransaction& txn,
                                                               types::DocumentId id, zql_shared::MapMutators mutators,
                                                               zql::resolver::modification::ConflictStrategy strategy,
                                                               crdt::CRDTVersion target) const;
  // DELETE: the ids turned into tombstones, in no particular order.
  runtime::Task<Result<std::vector<types::DocumentId>>> remove_docs_batch(
      transaction::WriteTransaction& txn, std::span<const types::DocumentId> ids) const;

  // ---- merging received diffs (collection/diff_merge.h): one outcome code per diff, in order
  runtime::Task<Result<std::vector<std::uint8_t>>> update_with_diffs_batch(transaction::WriteTransaction& txn,
                                                                           std::vector<ReceivedDiff> batch) const;

  // ---- eviction (collection/eviction.h): local deletion without tombstones
  runtime::Task<Result<std::optional<types::DocumentId>>> evict(
      transaction::WriteTransaction& txn, types::DocumentId id,
      std::function<bool(const Document&)> predicate = {}) const;
  runtime::Task<std::vector<Result<std::optional<types::DocumentId>>>> evict_ids(
      transaction::WriteTransaction& txn, std::span<const types::DocumentId> ids,
      std::function<bool(const Document&)> predicate = {}) const;

 private:
  template <std::ranges::input_range Ids>
  static std::vector<store_backend::Bytes> id_keys(const Ids& ids) {
    std::vector<store_backend::Bytes> keys;
    if constexpr (std::ranges::sized_range<Ids>) keys.reserve(std::ranges::size(ids));
    for (const types::DocumentId& id : ids) keys.emplace_back(id.bytes().begin(), id.bytes().end());
    return keys;
  }
  template <store_backend::Token K>
  runtime::Task<Result<DocumentStream>> get_multiple_keys(Txn<K>& txn, std::vector<store_backend::Bytes> keys,
                                                          bool with_tombstones) const;
  // The bodies of the reads that return streams; `span` is their operation's span, which the
  // stream's row work enters.
  template <store_backend::Token K>
  runtime::Task<Result<DocumentStream>> read_multiple(Txn<K>& txn, std::vector<store_backend::Bytes> keys,
                                                      bool with_tombstones, logging::Span span) const;
  template <store_backend::Token K>
  runtime::Task<Result<DocumentStream>> scan_documents(Txn<K>& txn, logging::Span span) const;

  Store store_;
  std::shared_ptr<const std::string> name_;
  service_registry::ServiceRegistry services_;
};

}  // namespace zelto::lume_peer_store::collection

namespace zelto::lume_peer_store {
using collection::Collection;
}

namespace zelto::lume_peer_store::traits {

// The handle of the named collection of the store: the name is checked by the collection-name
// validator and shared by the handle; no table is opened or created. A refused name is the store
// error "Invalid collection name: " followed by the validator's message. A name that is already
// shared text is taken over without a copy.
std::expected<Collection, store::error::Error> collection(const collection::Store& store,
                                                          std::shared_ptr<const std::string> name);
std::expected<Collection, store::error::Error> collection(const collection::Store& store, std::string name);
std::expected<Collection, store::error::Error> collection(const collection::Store& store, std::string_view name);
inline std::expected<Collection, store::error::Error> collection(const collection::Store& store, const char* name) {
  return collection(store, std::string_view(name));
}

}  // namespace zelto::lume_peer_store::traits
