#pragma once
// The store's implementation of the replication interface (store/sync_store.h).
//
// insert_diffs_batch validates every received document id first (TLV envelope, size limit,
// canonical CBOR): a batch holding an id that fails is refused whole, before anything is read or
// written, since an id that is not canonical would key a row no reader finds again. The diffs
// are then grouped by collection and merged group by group, in ascending name order; a group is
// handed over early when a second diff for one of its documents arrives, so no merge call holds
// a document twice and the diffs of one document are merged in the order they came.
//
// commit records each collection the transaction changed as a document of "__collections"
// (id: the name as a text id; value {"name": <name>}) unless one is there already, then commits.
// A bookkeeping write that fails fails the commit and the transaction is rolled back: a
// collection whose data committed must be listed.
//
// query_subscriptions puts the sync scan cursor (sync_scan/) and the subscription evaluator
// together; appended keys are taken out of the scan and read by key after it.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "lume_peer_store/lume_peer_store.h"
#include "store/sync_store.h"

namespace zelto::lume_peer_store::sync {

using store::error::Error;
using store::error::Result;

inline constexpr std::string_view kCollectionsCollection = "__collections";
inline constexpr std::string_view kIntegrateDiffsHint = "integrate-diffs-";

using SyncStoreInterface = store::sync_store::SyncStore<transaction::ReadTransaction, transaction::WriteTransaction>;

// SyncStore::commit.
runtime::Task<Result<void>> commit(lume_peer_store::LumePeerStore store, transaction::WriteTransaction txn);

// SyncStore::insert_diffs_batch.
runtime::Task<Result<std::vector<std::uint8_t>>> insert_diffs_batch(lume_peer_store::LumePeerStore store,
                                                                    transaction::WriteTransaction& txn,
                                                                    std::span<const store::sync_store::DiffBatchEntry> batch,
                                                                    std::set<std::string>* touched);

// SyncStore::query_subscriptions.
runtime::Task<Result<store::sync_store::QuerySubscriptions>> query_subscriptions(
    lume_peer_store::LumePeerStore store, transaction::ReadTransaction& txn,
    store::sync_store::SubscriptionScanInputs inputs);

// `scan` without the documents under `keys`, then those documents (tombstones included) read by
// key, collection by collection in ascending name order; keys without a document give nothing.
store::subscription::scan::ScanStream append_docs(lume_peer_store::LumePeerStore store,
                                                  transaction::ReadTransaction& txn,
                                                  store::subscription::scan::ScanStream scan,
                                                  std::vector<store::sync_store::DocumentKey> keys);

class LumePeerSyncStore final : public SyncStoreInterface {
 public:
  explicit LumePeerSyncStore(lume_peer_store::LumePeerStore store) : store_(std::move(store)) {}

  store::sync_scope::SyncScopes get_sync_scopes() const override;
  runtime::Task<Result<transaction::ReadTransaction>> read_transaction() const override;
  runtime::Task<Result<transaction::WriteTransaction>> write_transaction(
      store_write_transaction_context::WriteTransactionContext context) const override;
  runtime::Task<Result<std::vector<std::uint8_t>>> insert_diffs_batch(
      transaction::WriteTransaction& txn, std::span<const store::sync_store::DiffBatchEntry> batch,
      std::set<std::string>* touched) const override;
  runtime::Task<Result<store::sync_store::SummariesById>> query_summaries_by_id(
      transaction::ReadTransaction& txn, std::vector<store::sync_store::DocumentKey> keys) const override;
  runtime::Task<Result<store::sync_store::QuerySubscriptions>> query_subscriptions(
      transaction::ReadTransaction& txn, store::sync_store::SubscriptionScanInputs inputs) const override;
  runtime::Task<reriziduv::Receiver<store::wakeup::SharedCommitEvent>> get_lossy_commit_event_receiver() const override;
  runtime::Task<Result<std::uint64_t>> epoch(transaction::ReadTransaction& txn) const override;
  runtime::Task<Result<std::uint64_t>> epoch(transaction::WriteTransaction& txn) const override;
  runtime::Task<Result<void>> commit(transaction::WriteTransaction txn) const override;

  const lume_peer_store::LumePeerStore& store() const noexcept { return store_; }

 private:
  lume_peer_store::LumePeerStore store_;
};

}  // namespace zelto::lume_peer_store::sync
