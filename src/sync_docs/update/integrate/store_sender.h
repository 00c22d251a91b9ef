#pragma once
// The document-store half of integrating a received update file, and the sender through which
// the metadata half feeds it.
//
// The metadata half walks the file; the diffs and propagation traces it accepts are gathered
// into batches (cut where the store task cuts its own: the backend's batch size of records, or
// about `diff_batch_memory_limit_bytes` of diffs) and each batch goes to the store task in one hand-off,
// over a channel that holds one batch. A slow store holds the metadata half back instead of
// letting batches pile up in memory: at most one batch is being gathered, one waits and one is
// merged, whatever the size of the file. The store's single write transaction is taken only when
// the first such record arrives (the handoff): a file without diffs or traces never makes other
// writers wait.
//
//   auto [sender, receiver] = DocStoreUpdateSender::create(origin, store, peers, params);
//   auto [spawner, requester] = deferred_spawn::DeferredSpawner::create();
//   auto task = std::move(spawner).defer(span, integrate_diffs_into_store(std::move(receiver),
//                                                                          std::move(requester), params));
//   ... co_await sender.send_record(...); ... co_await std::move(sender).finish();
//
// The task applies diffs in batches of at most the backend's batch size and about
// `diff_batch_memory_limit_bytes` bytes. By default every batch lands in one store transaction,
// handed back uncommitted; with `diff_batch_send_txn_enabled` each flushed batch is committed
// at once and is durable whatever becomes of the rest of the update.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "deferred_spawn/deferred_spawn.h"
#include "lume_peer_store/sync/sync_store.h"
#include "lume_peer_store/transaction.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "sync_docs/error/error.h"
#include "sync_docs/record/record.h"
#include "sync_docs/update/record_protocol/assumed.h"
#include "sync_docs/update/record_protocol/hooks.h"

namespace zelto::configuration {
class ParameterStore;
}

namespace zelto::sync_docs::update {

using error::Error;
using error::Result;
using store_write_transaction_context::TxnOriginator;

// The document store as replication sees it, and its write transaction.
using DocStore = lume_peer_store::sync::SyncStoreInterface;
using StoreWriteTransaction = lume_peer_store::transaction::WriteTransaction;

// The received diffs this process holds between the metadata half reading them out of a file
// and the store merging them: the batch being gathered, the one waiting in the channel, the one
// the store task works through and its merge batch, over every integration under way. What a
// bulk holds in memory stays within those batches whatever the size of the file; a test reads
// the figures to see that it does.
struct HeldDiffs {
  std::uint64_t diffs = 0;
  // Their serialised sizes.
  std::uint64_t bytes = 0;
};
// What is held now, and the most held at once since the last `reset_most_held_diffs`.
HeldDiffs held_diffs_now() noexcept;
HeldDiffs most_held_diffs() noexcept;
void reset_most_held_diffs() noexcept;

// The forms of the diffs handed to the store since the last `reset_received_diff_forms`: whole
// documents in the archived form (which the store writes without decoding them), and the rest.
// A test reads them to see which form a sync chose.
struct ReceivedDiffForms {
  std::uint64_t complete_archived = 0;
  std::uint64_t other = 0;
};
ReceivedDiffForms received_diff_forms() noexcept;
void reset_received_diff_forms() noexcept;

// One received diff counted in `held_diffs_now` for as long as it lives.
class HeldDiff {
 public:
  HeldDiff() = default;
  explicit HeldDiff(std::uint64_t bytes) noexcept;
  HeldDiff(HeldDiff&& other) noexcept : bytes_(std::exchange(other.bytes_, std::nullopt)) {}
  HeldDiff& operator=(HeldDiff&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::exchange(other.bytes_, std::nullopt);
    }
    return *this;
  }
  ~HeldDiff() { release(); }

 private:
  void release() noexcept;
  std::optional<std::uint64_t> bytes_;
};

// What the metadata half hands to the store task.
struct DocStoreRecord {
  using Value = std::variant<record::DiffRecord, record::PropagationTraceRecord>;
  Value value;
  // Set for a diff once the sender takes it.
  HeldDiff held{};

  static DocStoreRecord diff(record::DiffRecord r) { return {Value(std::in_place_index<0>, std::move(r))}; }
  static DocStoreRecord propagation_trace(record::PropagationTraceRecord r) {
    return {Value(std::in_place_index<1>, std::move(r))};
  }
  // "Diff(collection/id)" or "PropagationTrace(...)", for logs.
  std::string debug() const;
};

// The local peer and the sending peer of the session, which received propagation traces name.
struct SessionPeers {
  base::PeerPubkey local;
  base::PeerPubkey remote;
};

// The task's settings, fixed when it is created.
struct DocStoreTaskParams {
  std::uint64_t diff_batch_memory_limit_bytes = 10485760;
  bool diff_batch_send_txn_enabled = false;
  // The store backend's rows per batched statement (Backend::max_batch_size); at least 1 is used.
  std::uint64_t max_batch_size = 1000;

  // "diff_batch_memory_limit_bytes" and "diff_batch_send_txn_enabled" as they are now.
  static DocStoreTaskParams from(const configuration::ParameterStore& params, std::uint64_t max_batch_size);
};

// The store transaction that holds the integrated diffs, still open, with the store that commits
// it. Dropping it rolls the diffs back.
class TransactionToCommit {
 public:
  TransactionToCommit(StoreWriteTransaction txn, std::shared_ptr<const DocStore> store)
      : txn_(std::move(txn)), store_(std::move(store)) {}
  TransactionToCommit(TransactionToCommit&&) noexcept = default;

  StoreWriteTransaction& transaction() { return *txn_; }
  runtime::Task<store::error::Result<void>> commit() &&;

 private:
  std::optional<StoreWriteTransaction> txn_;
  std::shared_ptr<const DocStore> store_;
};

// What the store task did.
struct IntegrateDiffsReceipt {
  // The collections the store transaction touched, in name order, joined with ",".
  std::string collections;
  // Every diff handed to the store, whatever it answered.
  std::uint64_t num_doc_inserts = 0;
  std::uint64_t num_redundant = 0;
  std::uint64_t num_suppressed = 0;
  friend bool operator==(const IntegrateDiffsReceipt&, const IntegrateDiffsReceipt&) = default;
};

struct IntegrateDiffsOutput {
  IntegrateDiffsReceipt receipt;
  // None when the store was never touched.
  std::optional<TransactionToCommit> transaction;
};

// The records of one hand-off, in file order.
using DocStoreRecordBatch = std::vector<DocStoreRecord>;

// Batches waiting for the store task besides the one it merges.
inline constexpr std::size_t kDocStoreBatchChannelCapacity = 1;

// What the sender hands the task once, with the store's write transaction already open.
struct DocStoreUpdateHandoff {
  StoreWriteTransaction transaction;
  runtime::oneshot::Receiver<AssumedEpochInfo> assumed_epoch;
  runtime::mpsc::Receiver<DocStoreRecordBatch> records;
  TxnOriginator origin;
  std::shared_ptr<const DocStore> store;
  SessionPeers peers;
  // Raised when the sender went without finish(): the update failed, the task stops without
  // flushing its open batch.
  std::shared_ptr<const std::atomic<bool>> abandoned;
};

// The task's end of the handoff.
struct DocStoreUpdateReceiver {
  runtime::oneshot::Receiver<DocStoreUpdateHandoff> handoff;
};

class DocStoreUpdateSender {
 public:
  // `params` gives where batches are cut (the store task's own limits).
  static std::pair<DocStoreUpdateSender, DocStoreUpdateReceiver> create(TxnOriginator origin,
                                                                        std::shared_ptr<const DocStore> store,
                                                                        SessionPeers peers,
                                                                        DocStoreTaskParams params = {});
  DocStoreUpdateSender(DocStoreUpdateSender&&) noexcept = default;
  DocStoreUpdateSender& operator=(DocStoreUpdateSender&&) = delete;
  // Without finish(), the update is abandoned (see DocStoreUpdateHandoff::abandoned).
  ~DocStoreUpdateSender();

  // Makes the batch channel ready: the first call opens the store write transaction and hands it
  // to the task. Fails when that transaction cannot be opened, or when an assumed epoch recorded
  // before does not hold in it.
  runtime::Task<Result<void>> record_sender();
  // record_sender(), then the record joins the open batch; a full batch goes to the task
  // (waiting for room). False when the task has ended, which is not an error here: the task
  // reports its own failure.
  runtime::Task<Result<bool>> send_record(DocStoreRecord record);
  // Whether a diff of `bytes` serialised bytes would join the open batch without making it due,
  // after the handoff: send_diff_here then waits for nothing.
  bool takes_diff_here(std::uint64_t bytes) const noexcept;
  // send_record of a diff that takes_diff_here accepted.
  void send_diff_here(record::DiffRecord&& diff, std::uint64_t bytes);
  // One assumed recipient epoch of the file: a second, different one makes the file bad.
  Result<void> send_assumed_epoch(AssumedEpochInfo info);
  // No more records: the open batch goes to the task. When the store was never handed off, a
  // recorded assumed epoch is checked here against the store's epoch, in a read transaction.
  runtime::Task<Result<void>> finish() &&;

  bool is_handed_off() const noexcept { return after_.has_value(); }
  const std::shared_ptr<const DocStore>& store() const noexcept { return store_; }
  const std::optional<AssumedEpochInfo>& assumed_epoch() const noexcept { return assumed_epoch_; }

 private:
  struct BeforeHandoff {
    runtime::oneshot::Sender<DocStoreUpdateHandoff> handoff;
    TxnOriginator origin;
    std::shared_ptr<const DocStore> store;
    SessionPeers peers;
  };
  struct AfterHandoff {
    runtime::mpsc::Sender<DocStoreRecordBatch> records;
    std::optional<runtime::oneshot::Sender<AssumedEpochInfo>> assumed_epoch;
  };
  explicit DocStoreUpdateSender(BeforeHandoff before) : before_(std::move(before)) {}
  // Hands the open batch to the task; false when the task has ended.
  runtime::Task<bool> send_batch();
  // Adds `record` to the open batch, counting a diff's bytes.
  void join_batch(DocStoreRecord&& record);
  void reserve_batch();
  // Counts the diff just joined, of `bytes` serialised bytes.
  void count_diff(DocStoreRecord& joined, std::uint64_t bytes);
  bool batch_due() const noexcept { return batch_.size() >= max_batch_ || batch_bytes_ >= batch_memory_limit_; }

  std::optional<AssumedEpochInfo> assumed_epoch_;
  std::optional<BeforeHandoff> before_;
  std::optional<AfterHandoff> after_;
  // Kept for finish() after the handoff took the rest.
  std::shared_ptr<const DocStore> store_;
  std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
  // The batch being gathered: its diffs and their serialised bytes, saturating.
  DocStoreRecordBatch batch_;
  std::uint64_t batch_diffs_ = 0;
  std::uint64_t batch_bytes_ = 0;
  std::uint64_t max_batch_ = 1;
  std::uint64_t batch_memory_limit_ = 0;
};

// The store task: waits for the handoff (an empty receipt when the sender goes without one),
// asks to be spawned on its own, then integrates every record until the channel closes.
runtime::Task<Result<IntegrateDiffsOutput>> integrate_diffs_into_store(DocStoreUpdateReceiver receiver,
                                                                       deferred_spawn::SpawnRequester requester,
                                                                       DocStoreTaskParams params);

}  // namespace zelto::sync_docs::update
