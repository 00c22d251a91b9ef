#include "backend_sqlite3/txn/worker.h"

#include <chrono>

#include <fmt/format.h>

#include "backend_sqlite3/engine/disk_wait.h"
#include "backend_sqlite3/engine/metrics.h"
#include "backend_sqlite3/pool.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/may_block.h"
#include "runtime/runtime.h"
#include "runtime/select.h"

namespace zelto::backend_sqlite3 {


namespace {
// A request that starts a producer, which runs beside the requests after it, goes to the worker.
bool starts_stream(const TxnWorkerSignal& sig) noexcept {
  return std::holds_alternative<signal::Stream>(sig) || std::holds_alternative<signal::GetChanged>(sig);
}

// A commit on the requesting thread that syncs its WAL frames waits for the disk, which can take
// long on a busy or slow device; one that syncs nothing costs what any short write does.
Result<void> commit_in_place(AcquiredTransaction txn) {
  if (!txn.commit_syncs()) return AcquiredTransaction::commit(std::move(txn));
  return wait_for_disk_in_place([&] { return AcquiredTransaction::commit(std::move(txn)); });
}
}  // namespace

Result<void> TxnWorkerHandle::signal(TxnWorkerSignal sig, Route route) const {
  if (!open_ || !lane_) return std::unexpected(BackendError::send_error());
  // A sender of its own for the send outside the lock: the lane's goes when the requester closes.
  std::optional<runtime::mpsc::Sender<TxnWorkerSignal>> to_worker;
  {
    // A request counted as queued keeps later ones off the inline path until
    // the worker has handled it, so none overtakes it.
    // A caller whose thread may block runs every request inline that starts no stream: the
    // thread it would hand a long one to has nothing else to do meanwhile. A transaction begun
    // elsewhere never does, so its requests skip the question; one begun there asks again, since
    // its handle may be used after the blocking call has returned (or on another thread), where a
    // long request must not hold up the caller.
    const bool may_run_here =
        route == Route::inline_when_idle ||
        (lane_->began_where_may_block_ && !starts_stream(sig) && runtime::this_thread_may_block());
    std::unique_lock lk(lane_->mu_);
    if (may_run_here && lane_->idle_locked()) {
      lane_->run_inline(lk, std::move(sig));
      return {};
    }
    if (lane_->worker_ == TxnLane::Worker::unstarted && !lane_->start_worker_locked(lane_)) {
      return std::unexpected(BackendError::send_error());
    }
    if (!lane_->requests_) return std::unexpected(BackendError::send_error());
    to_worker.emplace(*lane_->requests_);
    ++lane_->queued_;
    ++lane_->handed_;
  }
  // Sent outside the lock: waking the worker runs nothing of it here.
  if (auto sent = to_worker->try_send(std::move(sig)); !sent) {
    std::lock_guard lk(lane_->mu_);
    --lane_->queued_;
    return std::unexpected(BackendError::send_error());
  }
  return {};
}

bool TxnLane::start_worker_locked(const std::shared_ptr<TxnLane>& self) {
  // One attempt: a transaction whose worker could not start keeps answering SendError, and ends
  // when its requester lets go.
  auto env = std::exchange(unstarted_env_, nullptr);
  if (!env) return false;
  auto [tx, rx] = runtime::mpsc::unbounded_channel<TxnWorkerSignal>();
  // Not started, it stays unstarted: requester_closed ends it as one that never needed a worker.
  if (!start_txn_worker(env, self, std::move(rx), is_write_)) return false;
  requests_.emplace(std::move(tx));
  worker_ = Worker::started;
  return true;
}

namespace {
// A write transaction read the counter when it began and holds the write lock since: its commit
// stores the id it was begun with, without reading the counter again.
TxnWorkerSignalHandler handler_for(const AcquiredTransaction& txn) {
  return TxnWorkerSignalHandler{txn.is_write(), txn.is_write() ? std::optional(txn.commit_id()) : std::nullopt};
}
}  // namespace

void TxnLane::connect_worker(runtime::mpsc::Sender<TxnWorkerSignal> requests) {
  std::lock_guard lk(mu_);
  requests_.emplace(std::move(requests));
  worker_ = Worker::started;
}

void TxnLane::attach(AcquiredTransaction txn) {
  std::lock_guard lk(mu_);
  handler_ = handler_for(txn);
  is_write_ = txn.is_write();
  txn_.emplace(std::move(txn));
}

void TxnLane::attach_unstarted(AcquiredTransaction txn, std::shared_ptr<EnvInner> env) {
  std::lock_guard lk(mu_);
  handler_ = handler_for(txn);
  is_write_ = txn.is_write();
  began_ = std::chrono::steady_clock::now();
  txn_.emplace(std::move(txn));
  unstarted_env_ = std::move(env);
  worker_ = Worker::unstarted;
}

void TxnLane::requester_closed() {
  std::optional<AcquiredTransaction> txn;
  std::optional<runtime::mpsc::Sender<TxnWorkerSignal>> requests;
  std::shared_ptr<EnvInner> env;
  std::optional<BackendError> failure;
  {
    std::lock_guard lk(mu_);
    if (worker_ == Worker::started) {
      // The worker ends the transaction once its channel closes, outside this lock.
      requests = std::exchange(requests_, std::nullopt);
      worker_ = Worker::none;
      return;
    }
    if (worker_ != Worker::unstarted) return;
    worker_ = Worker::none;
    env = std::exchange(unstarted_env_, nullptr);
    end_held_locked();
    if (txn_) {
      txn.emplace(std::move(*txn_));
      txn_.reset();
    }
    failure = std::exchange(failure_, std::nullopt);
  }
  txn.reset();  // rolls back when not committed; connection and permit go back
  if (failure) log_worker_outcome(Result<void>(std::unexpect, std::move(*failure)));
  // One reading of the clock: value_or's argument is read whether or not it is used.
  const auto now = std::chrono::steady_clock::now();
  sqlite_metrics::record_txn_duration(is_write_ ? sqlite_metrics::TxnMode::write : sqlite_metrics::TxnMode::read,
                                      std::chrono::duration<double>(now - began_.value_or(now)).count());
}

TxnLane::~TxnLane() {
  // Whatever is left (a begin nobody took up) rolls back before the
  // worker's start-up state goes.
  end_held_locked();
  txn_.reset();
}

void TxnLane::run_inline(std::unique_lock<std::mutex>& lk, TxnWorkerSignal sig) {
  auto answer = handle_worker_signal(handler_, std::move(sig), txn_->connection());
  if (std::holds_alternative<answer::Done>(answer)) return;
  if (std::holds_alternative<answer::StartStream>(answer)) {
    zelto::panic("a request that starts a stream was routed to run inline");
  }
  // A commit, or a failure that ends the transaction: it ends here as the
  // worker would end it, and the worker finds the lane empty when it wakes.
  end_held_locked();
  std::optional<AcquiredTransaction> txn(std::move(*txn_));
  txn_.reset();
  if (auto* c = std::get_if<answer::Commit>(&answer)) {
    lk.unlock();
    auto committed = commit_in_place(std::move(*txn));
    (void)std::move(c->reply).send(std::move(committed));
    return;
  }
  failure_ = std::get<BackendError>(std::move(answer));
  lk.unlock();
  txn.reset();  // rolls back; the request's reply went with it, unanswered
}

TxnLane::Handled TxnLane::handle_queued(TxnWorkerSignal sig) {
  std::lock_guard lk(mu_);
  --queued_;
  // Ended meanwhile: the request is dropped unanswered, as the worker drops
  // requests still queued at its end.
  if (!txn_) return Handled{answer::Done{}, std::nullopt};
  // The worker's thread: no stream of it runs while it handles a request.
  reset_released_locked();
  Handled out{handle_worker_signal(handler_, std::move(sig), txn_->connection()), std::nullopt};
  if (std::holds_alternative<answer::StartStream>(out.answer)) {
    ++streams_;
  } else if (!std::holds_alternative<answer::Done>(out.answer)) {
    end_held_locked();
    out.ended.emplace(std::move(*txn_));
    txn_.reset();
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> TxnLane::began_here() {
  std::lock_guard lk(mu_);
  return began_;
}

std::size_t TxnLane::handed_to_worker() {
  std::lock_guard lk(mu_);
  return handed_;
}

void TxnLane::stream_finished() {
  std::lock_guard lk(mu_);
  if (streams_ > 0) --streams_;
}

std::pair<std::optional<AcquiredTransaction>, std::optional<BackendError>> TxnLane::take_rest() {
  std::lock_guard lk(mu_);
  std::optional<AcquiredTransaction> txn;
  end_held_locked();
  if (txn_) {
    txn.emplace(std::move(*txn_));
    txn_.reset();
  }
  streams_ = 0;
  return {std::move(txn), std::exchange(failure_, std::nullopt)};
}

void TxnLane::end_held_locked() {
  for (auto& weak : held_) {
    if (auto held = weak.lock()) {
      held->stmt.reset();
      held->ended = true;
    }
  }
  held_.clear();
  reset_released_locked();
}

void TxnLane::hold(const std::shared_ptr<HeldStatement>& held) {
  std::lock_guard lk(mu_);
  if (!txn_) {
    held->ended = true;
    return;
  }
  std::erase_if(held_, [](const auto& weak) { return weak.expired(); });
  held_.push_back(held);
}

void TxnLane::release(std::shared_ptr<HeldStatement> held) {
  if (!held) return;
  std::lock_guard lk(mu_);
  if (!held->stmt) return;
  if (streams_ == 0) {
    // Where no stream runs, only a holder of this lock uses the connection.
    held->stmt.reset();
    return;
  }
  released_.push_back(std::move(*held->stmt));
  held->stmt.reset();
}

RowBatch RowBatch::sized_like(const RowBatch& like) {
  RowBatch out;
  out.bytes_.reserve(like.bytes_.capacity());
  out.ends_.reserve(like.ends_.capacity());
  return out;
}

void RowBatch::push(ByteView key, ByteView value) {
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  ends_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  ends_.push_back(bytes_.size());
}

void RowBatch::reserve(std::size_t rows, std::size_t bytes) {
  bytes_.reserve(bytes_.size() + bytes);
  ends_.reserve(ends_.size() + 2 * rows);
}

ByteView RowBatch::key(std::size_t i) const noexcept {
  const std::size_t from = i == 0 ? 0 : ends_[2 * i - 1];
  return ByteView(bytes_.data() + from, ends_[2 * i] - from);
}

ByteView RowBatch::value(std::size_t i) const noexcept {
  const std::size_t from = ends_[2 * i];
  return ByteView(bytes_.data() + from, ends_[2 * i + 1] - from);
}

void RowBatch::append_to(std::vector<KvRow>& out) const {
  out.reserve(out.size() + size());
  for (std::size_t i = 0; i < size(); ++i) {
    auto k = key(i);
    auto v = value(i);
    out.push_back(KvRow{Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end())});
  }
}

std::vector<KvRow> RowBatch::to_rows() const {
  std::vector<KvRow> out;
  append_to(out);
  return out;
}

Result<bool> next_kv_row_into(Statement& stmt, RowBatch& batch) {
  auto row = stmt.step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  if (!*row) return false;
  auto k = stmt.column_blob_view(0);
  if (!k) return std::unexpected(sqlite_error(k.error()));
  auto v = stmt.column_blob_view(1);
  if (!v) return std::unexpected(sqlite_error(v.error()));
  batch.push(*k, *v);
  return true;
}

runtime::Task<bool> send_row_batch(const RowSender& tx, RowBatch batch) {
  auto sent = co_await tx.send(RowMessage(std::move(batch)));
  co_return sent.has_value();
}

}  // namespace zelto::backend_sqlite3

namespace zelto::backend_sqlite3 {
namespace {
constexpr std::string_view kStreamingTarget = "zelto_backend_sqlite3::streaming";

class RowChannelSource final : public store_backend::StreamSource<KvRow> {
 public:
  RowChannelSource(RowReceiver rows, std::optional<runtime::oneshot::Receiver<Result<void>>> done,
                   std::string_view operation)
      : rows_(std::move(rows)), done_(std::move(done)), operation_(operation) {}

  runtime::Task<std::expected<bool, BackendError>> fill(std::vector<KvRow>& out) override {
    for (;;) {
      auto msg = co_await rows_.recv();
      if (!msg) {
        // The producer is gone. With a completion channel its outcome tells
        // a finished stream from one cut short.
        if (!done_) co_return false;
        auto outcome = co_await done_->recv();
        done_.reset();
        if (!outcome) {
          co_return std::unexpected(
              BackendError::other("get_changed worker dropped completion signal: " + outcome.error().message()));
        }
        if (!*outcome) co_return std::unexpected(outcome->error());
        co_return false;
      }
      if (!*msg) {
        // Logged as the read that failed, and still handed on as the stream's last item: a
        // consumer that only ended early could not tell a cut result from a whole one.
        if (!operation_.empty()) {
          ZLOG_ERROR(kStreamingTarget, fmt::format("Error while streaming {}: {}", operation_, msg->error().message()));
        }
        co_return std::unexpected(std::move(msg->error()));
      }
      if ((*msg)->empty()) continue;
      (*msg)->append_to(out);
      co_return true;
    }
  }

 private:
  RowReceiver rows_;
  std::optional<runtime::oneshot::Receiver<Result<void>>> done_;
  std::string_view operation_;
};
}  // namespace

store_backend::RowStream row_stream(RowReceiver rows, std::optional<runtime::oneshot::Receiver<Result<void>>> done,
                                    std::string_view operation) {
  return store_backend::RowStream(std::make_unique<RowChannelSource>(std::move(rows), std::move(done), operation));
}

}  // namespace zelto::backend_sqlite3
