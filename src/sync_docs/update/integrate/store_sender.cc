#include "sync_docs/update/integrate/store_sender.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "configuration/store.h"
#include "sync_docs/diagnostics/metrics.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/error.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "store/propagation.h"
#include "store/sync_store.h"
#include "time/instant.h"
#include "utils/task_executor.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::runtime::detail {
bool random_bit() noexcept;
}

namespace zelto::sync_docs::update {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::integrate::store_sender";
constexpr std::string_view kBatchFlushHint = "integrate-update-diff-batch-flush";
constexpr std::string_view kEpochCheckHint = "integrate-diffs-epoch";

using store::sync_store::DiffBatchEntry;
using store::sync_store::DiffMergeOutcome;

store_write_transaction_context::WriteTransactionContext context_of(const TxnOriginator& origin,
                                                                    std::optional<std::string_view> hint) {
  std::optional<std::string> description;
  if (hint) description.emplace(*hint);
  return store_write_transaction_context::WriteTransactionContext(origin, std::move(description));
}

// One diff waiting in the batch, with its serialised size.
struct BatchedDiff {
  record::DiffRecord record;
  std::uint64_t size = 0;
  HeldDiff held{};
};

struct HeldCounts {
  std::atomic<std::uint64_t> diffs{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> most_diffs{0};
  std::atomic<std::uint64_t> most_bytes{0};
  std::atomic<std::uint64_t> complete_archived{0};
  std::atomic<std::uint64_t> other_forms{0};
};

HeldCounts& held_counts() noexcept {
  static HeldCounts counts;
  return counts;
}

void raise_to(std::atomic<std::uint64_t>& most, std::uint64_t value) noexcept {
  std::uint64_t seen = most.load(std::memory_order_relaxed);
  while (seen < value && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

struct TaskState {
  DocStoreUpdateHandoff handoff;
  std::optional<StoreWriteTransaction> txn;
  DocStoreTaskParams params;
  std::uint64_t max_batch = 1;
  std::vector<BatchedDiff> batch;
  std::uint64_t batch_bytes = 0;
  std::set<std::string> touched;
  IntegrateDiffsReceipt receipt;
};

// Hands the memory the merged batches freed back to the system, at most every
// `kReleaseInterval`. The C library keeps freed memory in the arena of the thread that freed it
// for that thread's next allocations; a batch is built, merged and dropped on whichever workers
// ran it, so over a bulk every worker's arena would come to keep a batch's worth, and the
// receiver's memory would follow the number of workers times the batch, not the batches in flight.
// The trim walks every arena and takes 150 to 350 µs: it runs on the blocking pool, so that the
// integration it would hold up (and the commit and live queries behind it) goes on meanwhile.
void release_freed_batch_memory() {
#if defined(__GLIBC__)
  constexpr std::chrono::milliseconds kReleaseInterval{50};
  static std::atomic<std::int64_t> last_release{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = last_release.load(std::memory_order_relaxed);
  if (now - last < kReleaseInterval.count()) return;
  if (!last_release.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  auto handle = runtime::Handle::try_current();
  if (!handle) {
    ::malloc_trim(0);
    return;
  }
  // Detached: a job the pool refuses (its runtime shutting down) leaves the memory to the next trim.
  (void)utils::TaskExecutor(*handle).spawn_blocking("release_freed_batch_memory", [] { ::malloc_trim(0); });
#endif
}

runtime::Task<Result<void>> flush_diff_batch(TaskState& st) {
  if (!st.batch.empty()) {
    std::vector<DiffBatchEntry> entries;
    entries.reserve(st.batch.size());
    for (auto& d : st.batch) {
      entries.push_back({d.record.coll.view(), d.record.doc_id.bytes(), d.record.doc_diff.owned_mut()});
    }
    auto outcomes = co_await st.handoff.store->insert_diffs_batch(*st.txn, entries, &st.touched);
    if (!outcomes) co_return std::unexpected(Error::from(std::move(outcomes.error())));
    for (std::size_t i = 0; i < st.batch.size(); ++i) {
      const auto code = i < outcomes->size() ? (*outcomes)[i] : std::uint8_t{0};
      const bool redundant = code == static_cast<std::uint8_t>(DiffMergeOutcome::Redundant);
      const bool suppressed = code == static_cast<std::uint8_t>(DiffMergeOutcome::Suppressed);
      ++st.receipt.num_doc_inserts;
      if (redundant) ++st.receipt.num_redundant;
      if (suppressed) ++st.receipt.num_suppressed;
      diagnostics::sync_metrics::diffs_integrated(redundant, suppressed).increment(1);
      diagnostics::sync_metrics::diffs_integrated_size(redundant, suppressed).record(static_cast<double>(st.batch[i].size));
    }
  }
  st.batch.clear();
  release_freed_batch_memory();
  if (st.params.diff_batch_send_txn_enabled) {
    // The batch becomes durable now; what follows goes into a transaction of its own.
    auto committed = co_await st.handoff.store->commit(std::move(*st.txn));
    st.txn.reset();
    if (!committed) co_return std::unexpected(Error::from(std::move(committed.error())));
    auto next = co_await st.handoff.store->write_transaction(context_of(st.handoff.origin, kBatchFlushHint));
    if (!next) co_return std::unexpected(Error::from(std::move(next.error())));
    st.txn.emplace(std::move(*next));
  }
  co_return Result<void>();
}

// Adds the diff to the batch as a plain call (a diff is one of thousands, and most wait for
// nothing); true when the batch is full and is to be flushed now.
bool add_diff(TaskState& st, record::DiffRecord&& diff, HeldDiff held) {
  const std::uint64_t size = diff.doc_diff.get().serialized_len().value_or(0);
  const bool complete_archived = diff.doc_diff.get().versioned().kind() == crdt::document::VersionedDiff::Kind::Full;
  (complete_archived ? held_counts().complete_archived : held_counts().other_forms).fetch_add(1, std::memory_order_relaxed);
  // The store takes the diff when it merges it: it is held here, not borrowed.
  if (!diff.doc_diff.is_owned()) diff.doc_diff = std::move(diff.doc_diff).into_owned();
  st.batch.emplace_back(std::move(diff), size, std::move(held));
  // Saturating: a size near the top of the range must not wrap the total below the limit.
  st.batch_bytes = size > ~std::uint64_t{0} - st.batch_bytes ? ~std::uint64_t{0} : st.batch_bytes + size;
  return st.batch.size() >= st.max_batch || st.batch_bytes >= st.params.diff_batch_memory_limit_bytes;
}

runtime::Task<Result<void>> flush_full_batch(TaskState& st) {
  ZLOG_DEBUG(kTarget, "flushing diff batch to store", logging::field("num_diffs", static_cast<std::uint64_t>(st.batch.size())),
             logging::field("total_size_bytes", st.batch_bytes));
  auto flushed = co_await flush_diff_batch(st);
  if (!flushed) co_return flushed;
  st.batch_bytes = 0;
  co_return Result<void>();
}

void on_trace(TaskState& st, record::PropagationTraceRecord trace_record) {
  auto trace = store::propagation::PropagationTrace::extend_from_trace_info(
      store::propagation::PropagationTraceInfo(trace_record.info), st.handoff.peers.local, st.handoff.peers.remote);
  {
    auto entered = trace.span().enter();
    on_integrate_to_store(trace_record);
  }
  st.txn->propagation_trace_state().traces_mut_or_init().add(std::move(trace));
}

}  // namespace

HeldDiffs held_diffs_now() noexcept {
  auto& c = held_counts();
  return {c.diffs.load(std::memory_order_relaxed), c.bytes.load(std::memory_order_relaxed)};
}

HeldDiffs most_held_diffs() noexcept {
  auto& c = held_counts();
  return {c.most_diffs.load(std::memory_order_relaxed), c.most_bytes.load(std::memory_order_relaxed)};
}

void reset_most_held_diffs() noexcept {
  auto& c = held_counts();
  c.most_diffs.store(c.diffs.load(std::memory_order_relaxed), std::memory_order_relaxed);
  c.most_bytes.store(c.bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

ReceivedDiffForms received_diff_forms() noexcept {
  auto& c = held_counts();
  return {c.complete_archived.load(std::memory_order_relaxed), c.other_forms.load(std::memory_order_relaxed)};
}

void reset_received_diff_forms() noexcept {
  auto& c = held_counts();
  c.complete_archived.store(0, std::memory_order_relaxed);
  c.other_forms.store(0, std::memory_order_relaxed);
}

HeldDiff::HeldDiff(std::uint64_t bytes) noexcept : bytes_(bytes) {
  auto& c = held_counts();
  raise_to(c.most_diffs, c.diffs.fetch_add(1, std::memory_order_relaxed) + 1);
  raise_to(c.most_bytes, c.bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

void HeldDiff::release() noexcept {
  if (!bytes_) return;
  auto& c = held_counts();
  c.diffs.fetch_sub(1, std::memory_order_relaxed);
  c.bytes.fetch_sub(*bytes_, std::memory_order_relaxed);
  bytes_.reset();
}

std::string DocStoreRecord::debug() const {
  if (const auto* d = std::get_if<record::DiffRecord>(&value)) {
    return fmt::format("Diff({}/{})", d->coll.view(), d->doc_id.to_owned().to_string());
  }
  return fmt::format("PropagationTrace({})", std::get<record::PropagationTraceRecord>(value).info.debug());
}

DocStoreTaskParams DocStoreTaskParams::from(const configuration::ParameterStore& params, std::uint64_t max_batch_size) {
  DocStoreTaskParams p;
  p.diff_batch_memory_limit_bytes = params.get<std::uint64_t>("diff_batch_memory_limit_bytes");
  p.diff_batch_send_txn_enabled = params.get<bool>("diff_batch_send_txn_enabled");
  p.max_batch_size = max_batch_size;
  return p;
}

runtime::Task<store::error::Result<void>> TransactionToCommit::commit() && {
  auto txn = std::move(*txn_);
  txn_.reset();
  co_return co_await store_->commit(std::move(txn));
}

std::pair<DocStoreUpdateSender, DocStoreUpdateReceiver> DocStoreUpdateSender::create(
    TxnOriginator origin, std::shared_ptr<const DocStore> store, SessionPeers peers, DocStoreTaskParams params) {
  auto [tx, rx] = runtime::oneshot::channel<DocStoreUpdateHandoff>();
  auto keep = store;
  DocStoreUpdateSender sender(BeforeHandoff{std::move(tx), std::move(origin), std::move(store), std::move(peers)});
  sender.store_ = std::move(keep);
  sender.max_batch_ = std::max<std::uint64_t>(params.max_batch_size, 1);
  sender.batch_memory_limit_ = params.diff_batch_memory_limit_bytes;
  return {std::move(sender), DocStoreUpdateReceiver{std::move(rx)}};
}

runtime::Task<Result<void>> DocStoreUpdateSender::record_sender() {
  if (after_) co_return Result<void>();
  if (!before_) panic("the document-store sender has neither handed off nor can it");
  auto before = std::move(*before_);
  before_.reset();

  auto [records_tx, records_rx] = runtime::mpsc::channel<DocStoreRecordBatch>(kDocStoreBatchChannelCapacity);
  auto [epoch_tx, epoch_rx] = runtime::oneshot::channel<AssumedEpochInfo>();
  AfterHandoff after{std::move(records_tx), std::nullopt};
  // An epoch recorded already is checked below, in the new transaction; the channel then closes
  // at once.
  if (!assumed_epoch_) after.assumed_epoch.emplace(std::move(epoch_tx));
  after_.emplace(std::move(after));

  auto txn = co_await before.store->write_transaction(context_of(before.origin, std::nullopt));
  if (!txn) co_return std::unexpected(Error::from(std::move(txn.error())));
  if (assumed_epoch_) {
    auto checked = co_await on_integrate_to_store(*assumed_epoch_, *before.store, *txn);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  DocStoreUpdateHandoff handoff{std::move(*txn),  std::move(epoch_rx), std::move(records_rx), before.origin,
                                before.store,     std::move(before.peers), abandoned_};
  // A task that is gone already takes nothing; its failure is reported through the join.
  (void)std::move(before.handoff).send(std::move(handoff));
  co_return Result<void>();
}

runtime::Task<bool> DocStoreUpdateSender::send_batch() {
  if (batch_.empty()) co_return true;
  DocStoreRecordBatch batch = std::exchange(batch_, {});
  batch_.reserve(batch.size());
  batch_diffs_ = 0;
  batch_bytes_ = 0;
  auto sent = co_await after_->records.send(std::move(batch));
  co_return sent.has_value();
}

runtime::Task<Result<bool>> DocStoreUpdateSender::send_record(DocStoreRecord record) {
  // Handed off already for every record but the first: no call to wait on.
  if (!after_) {
    auto ready = co_await record_sender();
    if (!ready) co_return std::unexpected(std::move(ready.error()));
  }
  join_batch(std::move(record));
  if (!batch_due()) co_return Result<bool>(true);
  co_return Result<bool>(co_await send_batch());
}

namespace {
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return b > ~std::uint64_t{0} - a ? ~std::uint64_t{0} : a + b; }
}  // namespace

void DocStoreUpdateSender::reserve_batch() {
  // The first batch gets the room later ones inherit: growing would copy the records it holds.
  if (batch_.capacity() == 0) batch_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_batch_, 8000)));
}

void DocStoreUpdateSender::count_diff(DocStoreRecord& joined, std::uint64_t bytes) {
  ++batch_diffs_;
  batch_bytes_ = saturating_add(batch_bytes_, bytes);
  joined.held = HeldDiff(bytes);
}

void DocStoreUpdateSender::join_batch(DocStoreRecord&& record) {
  reserve_batch();
  DocStoreRecord& joined = batch_.emplace_back(std::move(record));
  if (const auto* diff = std::get_if<record::DiffRecord>(&joined.value)) {
    count_diff(joined, diff->doc_diff.get().serialized_len().value_or(0));
  }
}

bool DocStoreUpdateSender::takes_diff_here(std::uint64_t bytes) const noexcept {
  return after_ && batch_.size() + 1 < max_batch_ && saturating_add(batch_bytes_, bytes) < batch_memory_limit_;
}

void DocStoreUpdateSender::send_diff_here(record::DiffRecord&& diff, std::uint64_t bytes) {
  if (!takes_diff_here(bytes)) panic("a diff was handed on in place where it had to wait");
  reserve_batch();
  // Made in its place in the batch: a diff of a bulk is hundreds of bytes, and each hand-over by
  // value on its way here moved all of them again.
  count_diff(batch_.emplace_back(DocStoreRecord::Value(std::in_place_index<0>, std::move(diff))), bytes);
}

Result<void> DocStoreUpdateSender::send_assumed_epoch(AssumedEpochInfo info) {
  if (assumed_epoch_) {
    if (assumed_epoch_->epoch != info.epoch) {
      return std::unexpected(Error::bad_update_file(error::dyn_error(
          fmt::format("The received update contained two conflicting assumed recipient epochs - first: {}, second: {}",
                      assumed_epoch_->epoch, info.epoch))));
    }
    ZLOG_WARN(kTarget, "The received update contained duplicate assumed recipient epoch records");
    return {};
  }
  assumed_epoch_ = info;
  if (after_) {
    ZLOG_DEBUG(kTarget, "Found the assumed recipient epoch after the handoff to the doc store task.");
    if (after_->assumed_epoch) {
      auto tx = std::move(*after_->assumed_epoch);
      after_->assumed_epoch.reset();
      if (auto sent = std::move(tx).send(std::move(info)); !sent) {
        ZLOG_TRACE(kTarget, "Diff processing task terminated before receipt of " +
                                logging::schema_text(zql_parser::without_literals(sent.error().value.debug())));
      }
    }
  }
  return {};
}

DocStoreUpdateSender::~DocStoreUpdateSender() {
  if (abandoned_) abandoned_->store(true);
}

runtime::Task<Result<void>> DocStoreUpdateSender::finish() && {
  // Dropping the channels at the end of this call tells the task that nothing more comes.
  auto self = std::move(*this);
  // A task that has ended reports its own failure through the join.
  if (self.after_) (void)co_await self.send_batch();
  if (self.after_ || !self.assumed_epoch_) {
    self.abandoned_.reset();
    co_return Result<void>();
  }
  auto txn = co_await self.store_->read_transaction();
  if (!txn) co_return std::unexpected(Error::from(std::move(txn.error())));
  auto checked = co_await on_integrate_to_store(*self.assumed_epoch_, *self.store_, *txn);
  if (checked) self.abandoned_.reset();
  co_return checked;
}

runtime::Task<Result<IntegrateDiffsOutput>> integrate_diffs_into_store(DocStoreUpdateReceiver receiver,
                                                                       deferred_spawn::SpawnRequester requester,
                                                                       DocStoreTaskParams params) {
  const auto start = time::Instant::now();
  auto handoff = co_await receiver.handoff.recv();
  if (!handoff) co_return IntegrateDiffsOutput{};
  requester.request_spawn();

  TaskState st{std::move(*handoff), std::nullopt, params, 1, {}, 0, {}, {}};
  st.txn.emplace(std::move(st.handoff.transaction));
  st.max_batch = std::max<std::uint64_t>(params.max_batch_size, 1);
  st.batch.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.max_batch, 8000)));

  runtime::Notify wake;
  st.handoff.records.notify_on(wake);
  bool epoch_open = true;
  st.handoff.assumed_epoch.notify_on(wake);
  bool records_open = true;

  auto abandoned = [&] { return st.handoff.abandoned && st.handoff.abandoned->load(); };
  // Every pass takes one item (the epoch or a batch) or waits for the next; it ends when the
  // sender is gone.
  while (records_open || epoch_open) {
    // A failed update: what is not flushed yet goes with the transaction.
    if (abandoned()) co_return IntegrateDiffsOutput{};
    std::optional<AssumedEpochInfo> epoch;
    std::optional<DocStoreRecordBatch> rec;
    auto poll_epoch = [&] {
      if (!epoch_open) return;
      auto v = st.handoff.assumed_epoch.try_recv();
      if (v) {
        epoch.emplace(std::move(*v));
        epoch_open = false;
      } else if (v.error() == runtime::Errc::closed) {
        epoch_open = false;
      }
    };
    auto poll_record = [&] {
      if (!records_open) return;
      auto v = st.handoff.records.try_recv();
      if (v) {
        rec.emplace(std::move(*v));
      } else if (v.error() == runtime::Errc::closed) {
        records_open = false;
      }
    };
    // Both ready: neither side is preferred.
    if (runtime::detail::random_bit()) {
      poll_epoch();
      if (!epoch) poll_record();
    } else {
      poll_record();
      if (!rec) poll_epoch();
    }
    if (epoch) {
      std::optional<store_write_transaction_context::CurrentOperationHintGuard> hint =
          st.txn->try_set_current_operation_hint(std::string(kEpochCheckHint));
      auto checked = co_await on_integrate_to_store(*epoch, *st.handoff.store, *st.txn);
      hint.reset();
      if (!checked) co_return std::unexpected(std::move(checked.error()));
      continue;
    }
    if (rec) {
      for (auto& r : *rec) {
        if (auto* diff = std::get_if<record::DiffRecord>(&r.value)) {
          if (!add_diff(st, std::move(*diff), std::move(r.held))) continue;
          auto flushed = co_await flush_full_batch(st);
          if (!flushed) co_return std::unexpected(std::move(flushed.error()));
        } else {
          on_trace(st, std::move(std::get<record::PropagationTraceRecord>(r.value)));
        }
      }
      continue;
    }
    if (!records_open && !epoch_open) break;
    co_await wake.wait();
  }

  if (abandoned()) co_return IntegrateDiffsOutput{};
  auto flushed = co_await flush_diff_batch(st);
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));

  std::string collections;
  for (const auto& name : st.touched) {
    if (!collections.empty()) collections += ',';
    collections += name;
  }
  st.receipt.collections = std::move(collections);
  diagnostics::sync_metrics::INTEGRATION_DOC_STORE_DURATION.record(
      std::chrono::duration<double>(start.elapsed()).count());
  IntegrateDiffsOutput out{std::move(st.receipt), std::nullopt};
  out.transaction.emplace(std::move(*st.txn), st.handoff.store);
  co_return out;
}

}  // namespace zelto::sync_docs::update
