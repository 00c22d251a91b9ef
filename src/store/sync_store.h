#pragma once
// SyncStore: the interface through which replication reads and writes the document store. It
// opens transactions, merges batches of received diffs into collections, reads the summaries
// (version vectors) of documents by key, hands out receivers of commit notifications, reads the
// store epoch and commits. Its commit is the commit of every collection writer of an instance:
// it is where each collection a write transaction touched is recorded in "__collections".
//
// It also runs the scan of a remote peer's subscriptions: the evaluator and the scanned documents
// it decides on.
//
// The interface is a template over the store's read and write transaction types so that it sits
// beside the store rather than above it.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/causal/summary.h"
#include "crdt/diff/versioned_diff.h"
#include "reriziduv/channel.h"
#include <boost/container/small_vector.hpp>

#include "runtime/task.h"
#include "store/error.h"
#include "store/subscription/engine.h"
#include "store/subscription/scan.h"
#include "store/subscription/types.h"
#include "store/sync_scope.h"
#include "store/wakeup.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "types/ids/document_id.h"
#include "types/ids/priority.h"

namespace zelto::store::doc_id_filter {
class DocIdFilter;
}

namespace zelto::store::sync_store {

using error::Error;
using error::Result;

// The outcome of merging one received diff, one byte per diff of a batch.
enum class DiffMergeOutcome : std::uint8_t {
  // No outcome was reported for this position.
  Unfilled = 0,
  // The diff brought changes; the document was written.
  Changed = 1,
  // The stored document already covered the diff; nothing was written.
  Redundant = 2,
  // The diff was dropped: it would push its document past the hard size limit, or it builds on
  // a diff that was dropped for that reason.
  Suppressed = 3,
};

// One received diff of a batch, lent for the call. The document id is the id's TLV bytes as
// they arrived; the store validates them before using them. The store takes the diff (it is
// left moved-from): merging consumes it, and a copy would cost as much as the merge.
struct DiffBatchEntry {
  std::string_view collection;
  std::span<const std::uint8_t> document_id;
  crdt::document::DocumentDiff* diff = nullptr;
};

// A document by collection and id.
struct DocumentKey {
  std::shared_ptr<const std::string> collection;
  types::DocumentId id;
  friend bool operator==(const DocumentKey& a, const DocumentKey& b) {
    return *a.collection == *b.collection && a.id == b.id;
  }
};

// The summaries of documents read by key: pulled one at a time; read errors are items. The
// stream reads through the transaction it was made in, which must outlive it.
class SummaryStream {
 public:
  using Item = std::expected<std::pair<DocumentKey, crdt::Summary>, Error>;
  virtual ~SummaryStream() = default;
  // The next item; none once the stream has ended (and from then on).
  virtual runtime::Task<std::optional<Item>> next() = 0;
};

struct SummariesById {
  std::unique_ptr<SummaryStream> stream;
  std::uint64_t commit_id = 0;
};

// The documents a peer subscribed to by id. `pending` is owned and released unstarted: it only
// keeps what the caller tied to it alive until the scan has been set up.
struct IdSubscriptionInput {
  std::optional<runtime::Task<void>> pending;
  boost::container::small_vector<std::pair<types::Priority, const doc_id_filter::DocIdFilter*>, 5> filters;
  const doc_id_filter::DocIdFilter* extra_filter = nullptr;
};

// What a subscription scan reads. The query sets, filters and excluded names are lent: they
// stay alive and unchanged while the returned evaluator and stream exist.
struct SubscriptionScanInputs {
  subscription::scan::SubscriptionScanStart start = subscription::scan::SubscriptionScanStart::from_start();
  subscription::engine::PrioritisedSets subscriptions;
  // An empty per-collection set when there is none.
  const subscription::types::StoreQuerySet* additional = nullptr;
  // The remote peer's sync-scope exclusions.
  boost::container::small_vector<std::string_view, 4> excluded;
  // Documents sent after the scan whatever the subscriptions say.
  std::vector<DocumentKey> appended;
  std::optional<IdSubscriptionInput> id_subscriptions;
};

// The evaluator and the scan it decides on (drive them together through
// QuerySubscriptionsStream); the stream reads through the transaction it was made in.
struct QuerySubscriptions {
  subscription::engine::Evaluator evaluator;
  subscription::scan::ScanStream stream;
  std::uint64_t commit_id = 0;
};

template <class ReadTxn, class WriteTxn>
class SyncStore {
 public:
  virtual ~SyncStore() = default;

  // A copy of the store's current sync scopes, which the caller reads without holding any lock.
  virtual sync_scope::SyncScopes get_sync_scopes() const = 0;

  virtual runtime::Task<Result<ReadTxn>> read_transaction() const = 0;
  virtual runtime::Task<Result<WriteTxn>> write_transaction(
      store_write_transaction_context::WriteTransactionContext context) const = 0;

  // Merges the batch into its collections inside `txn` and gives one outcome code per entry, in
  // entry order. Diffs of one collection are merged in batch order, and never two diffs of one
  // document in one merge. Every collection of the batch is added to `touched` when given. The
  // first error is returned; merges done before it stay in the transaction (the caller decides
  // whether to commit).
  virtual runtime::Task<Result<std::vector<std::uint8_t>>> insert_diffs_batch(
      WriteTxn& txn, std::span<const DiffBatchEntry> batch, std::set<std::string>* touched) const = 0;

  // The summaries of the documents (tombstones included) under the keys, collection by
  // collection in ascending name order; keys without a stored document give nothing.
  virtual runtime::Task<Result<SummariesById>> query_summaries_by_id(ReadTxn& txn,
                                                                     std::vector<DocumentKey> keys) const = 0;

  // The scan of a peer's subscriptions in `txn`: the documents of the collections they may need
  // (only those changed from the start's commit on where their queries allow), then the
  // appended keys' documents, each (collection, id) once. Fails when the scan cannot be set up;
  // errors met while scanning are items of the stream.
  virtual runtime::Task<Result<QuerySubscriptions>> query_subscriptions(ReadTxn& txn,
                                                                        SubscriptionScanInputs inputs) const = 0;

  // A new receiver of commit notifications; lossy: a receiver that falls behind loses older ones.
  virtual runtime::Task<reriziduv::Receiver<wakeup::SharedCommitEvent>> get_lossy_commit_event_receiver() const = 0;

  virtual runtime::Task<Result<std::uint64_t>> epoch(ReadTxn& txn) const = 0;
  virtual runtime::Task<Result<std::uint64_t>> epoch(WriteTxn& txn) const = 0;

  // Records every collection the transaction changed in "__collections" (once per collection),
  // then commits. Consumes the transaction in every outcome: an error before the backend commit
  // rolls it back.
  virtual runtime::Task<Result<void>> commit(WriteTxn txn) const = 0;
};

}  // namespace zelto::store::sync_store
