// The default datasource of statements that run through the remote store access: every
// collection the store's lookup accepts, read and written only inside the statement's own
// transaction, which these objects reach by its id and never end themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lume_peer_store/by_id/in_transaction.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/zql_access_common.h"
#include "peer/remote_query/errors.h"
#include "peer/remote_query/gc_handle.h"
#include "zql/access/collection_access.h"
#include "zql/access/collection_descriptor.h"
#include "zql/access/store_access.h"
#include "zql/resolver/records/collection.h"
#include "zql/value/item.h"

namespace zelto::peer::remote_query {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;
using lume_peer_store::by_id::TransactionKind;
using lume_peer_store::by_id::TransactionRef;

// What the datasource and its descriptors share with the access that made them.
struct RemoteState {
  Store store;
  TransactionRef transaction;
  std::optional<GarbageCollectorHandle> gc_handle;

  template <class Work>
  auto read_in_transaction(Work&& work) const {
    return lume_peer_store::by_id::read_in_transaction(
        store, transaction, RemoteExecError::store(store::error::Error::no_write_transaction_active()),
        std::forward<Work>(work), &RemoteExecError::store);
  }
  template <class Work>
  auto write_in_transaction(Work&& work) const {
    return lume_peer_store::by_id::write_in_transaction(
        store, transaction, RemoteExecError::store(store::error::Error::no_write_transaction_active()),
        std::forward<Work>(work), &RemoteExecError::store);
  }
};

// The pairs an eviction hands the garbage collector: without a handle only a debug line says
// that no clean-up follows.
void after_eviction(const std::optional<GarbageCollectorHandle>& gc, const std::string& collection,
                    const std::vector<types::DocumentId>& evicted, std::string_view missing_handle_line);

// Evicts the documents in `txn`: the ids it evicted, or the first failure.
runtime::Task<std::expected<std::vector<types::DocumentId>, RemoteExecError>> evict_in(
    lume_peer_store::by_id::WriteTxn& txn, const lume_peer_store::collection::Collection& collection,
    std::span<const types::DocumentId> ids);

class DocStoreDatasource final : public zql::access::Datasource {
 public:
  explicit DocStoreDatasource(RemoteState state) : state_(std::move(state)) {}

  std::expected<std::shared_ptr<const zql::access::CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const zql::resolver::collection::Collection& collection) const override;
  // The access of a descriptor this datasource made, in this statement's transaction; an error
  // for any other.
  std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const zql::access::CollectionDescriptor>& descriptor) const override;
  // Both read "__collections" in a read transaction of their own, never the statement's.
  runtime::Task<std::expected<std::vector<std::string>, zql::errors::Error>> list_collections() const override;
  runtime::Task<std::expected<bool, zql::errors::Error>> is_collection(std::string name) const override;

 private:
  RemoteState state_;
};

// The planner's description of one collection: no pushed-down filter, no merging of other peers'
// rows. It holds only the resolved collection: the engine keeps plans, with their descriptors,
// beyond the statement, and a later statement must reach its own transaction, not this one's.
using RemoteQueryCollectionDescriptor = lume_peer_store::zql_access_common::CollectionDescriptor<DocStoreDatasource>;

// The operators' access to one collection in the statement's transaction. It offers no index.
class RemoteQueryCollection final : public zql::access::CollectionAccess {
 public:
  RemoteQueryCollection(zql::resolver::collection::Collection collection,
                        lume_peer_store::collection::Collection store_collection, RemoteState state);

  runtime::Task<types::Value> explain(const zql::access::ScanDescriptor& scan) override;
  std::unique_ptr<zql::access::Indexer> indexer() override { return nullptr; }
  runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;
  // Streams the documents from a task of its own through 256 slots; a scan with an offset or a
  // limit is refused before anything starts.
  runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<zql::access::InsertOutcome, zql::errors::Error>> insert(
      std::map<types::DocumentId, zql_shared::MapMutators> documents,
      zql::resolver::modification::ConflictStrategy strategy, bool with_rows) override;
  runtime::Task<std::expected<std::vector<zql::value::Item>, zql::errors::Error>> update(
      std::vector<std::pair<zql::value::Item, zql_shared::MapMutators>> rows, bool with_rows) override;
  // DELETE and TOMBSTONE both write tombstones; EVICT hands the evicted documents to the
  // garbage-collection handle before the statement commits.
  runtime::Task<std::expected<zql::access::RemoveOutcome, zql::errors::Error>> remove(
      std::vector<types::DocumentId> ids, zql_shared::ast::RemoveMode mode) override;

  // The same count with the access's own error.
  runtime::Task<std::expected<std::uint64_t, RemoteExecError>> count() const;

 private:
  zql::resolver::collection::Collection collection_;
  lume_peer_store::collection::Collection store_collection_;
  zql::value::TypeDefRef def_;
  RemoteState state_;
};

}  // namespace zelto::peer::remote_query
