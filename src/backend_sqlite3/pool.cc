#include "backend_sqlite3/pool.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include "backend_sqlite3/engine/metrics.h"
#include "backend_sqlite3/engine/wal_hook.h"
#include "backend_sqlite3/opening/builder.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/error.h"

namespace zelto::backend_sqlite3 {

namespace {
constexpr std::string_view kTarget = "zelto_backend_sqlite3::pool";
// How long a begin looks for its worker's report before it parks.
constexpr std::chrono::microseconds kReportSpin{50};

runtime::Runtime make_private_runtime(std::size_t max_threads, std::chrono::milliseconds keep_alive) {
  runtime::RuntimeOptions opts;
  opts.flavor = runtime::Flavor::current_thread;
  opts.worker_threads = 0;
  opts.blocking_thread_name = "sqlite worker";
  opts.max_blocking_threads = max_threads == 0 ? 1 : max_threads;
  opts.blocking_keep_alive = keep_alive;
  auto rt = runtime::Runtime::create(std::move(opts));
  if (!rt) {
    zelto::panic("Constructing the connection pool runtime should not fail");
  }
  return std::move(*rt);
}

// Drives `task` to its end on the calling worker thread, on a runtime of its
// own, so the transaction's streams and requests interleave on this thread.
// The runtime lives as long as the thread: a requester that has just woken
// the worker may still hold a reference into it when the transaction ends.
Result<void> drive_on_this_thread(runtime::Task<Result<void>> task) {
  thread_local std::optional<runtime::Runtime> local;
  if (!local) {
    runtime::RuntimeOptions opts;
    opts.flavor = runtime::Flavor::current_thread;
    opts.worker_threads = 0;
    opts.max_blocking_threads = 1;
    auto rt = runtime::Runtime::create(std::move(opts));
    if (!rt) return std::unexpected(BackendError::other("could not build the transaction worker's runtime"));
    local.emplace(std::move(*rt));
  }
  try {
    return local->block_on(std::move(task));
  } catch (const std::exception& e) {
    return std::unexpected(BackendError::other(std::string("transaction worker failed: ") + e.what()));
  }
}
}  // namespace

// The WAL checkpoint of the pool's write connections, on a thread of the pool instead of inside
// the commit that made it due. One runs at a time; a commit past the threshold meanwhile asks for
// none, and the next commit past it asks again, as SQLite's own checkpoint is asked on every such
// commit. It takes a reader's permit and connection, so it never runs short of a connection a
// transaction waits for, and never uses the committing connection, which the next write may
// already hold. Passive, like SQLite's own: it copies what no reader still needs and waits for
// nobody.
//
// The WAL starts again from its beginning only at a write that finds every frame copied, and
// frames committed while a checkpoint runs beside the writes are not: under writes that never
// pause, checkpoints beside them would never let it start again, and it would grow with all that
// is written. So a commit that finds the WAL at twice the threshold, with no checkpoint running,
// asks for a whole one: it takes the next turn of the write permit and the write connection, so no
// commit comes between it and the write after it, which then finds every frame copied. Writes that
// begin after it was asked wait for it to take its turn, where the first of them could otherwise
// take the permit before the checkpoint's thread has even started. The commit that asked returns
// at once, as its caller's next work no longer waits for the checkpoint's syncs; the next write
// waits only for what of the checkpoint is left.
class HandedCheckpoint : public std::enable_shared_from_this<HandedCheckpoint> {
  // A passive checkpoint fails at once where it meets a lock another connection holds for a moment
  // (a commit rewriting the WAL's index header as the checkpoint reads it, another checkpoint),
  // where a millisecond later it would have found it free.
  static constexpr int kCheckpointBusyRetries = 20;

 public:
  HandedCheckpoint(WalCheckpointing when, std::shared_ptr<quarvel_sqlite::ObjectPool> objects,
                   runtime::Semaphore readers, runtime::Semaphore writers,
                   std::shared_ptr<WriteConnectionSlot> write_slot, runtime::Handle threads)
      : when_(when),
        objects_(std::move(objects)),
        readers_(std::move(readers)),
        writers_(std::move(writers)),
        write_slot_(std::move(write_slot)),
        threads_(std::move(threads)) {}

  // The WAL hook; `ctx` is the HandedCheckpoint. Runs inside SQLite's commit.
  static int hook(void* ctx, sqlite3* /*db*/, const char* /*db_name*/, int pages) {
    auto* self = static_cast<HandedCheckpoint*>(ctx);
    if (pages < self->when_.pages) {
      self->asked_.store(false, std::memory_order_relaxed);
      return SQLITE_OK;
    }
    if (pages / 2 >= self->when_.pages) {
      if (!self->running_.exchange(true, std::memory_order_acq_rel)) self->request_whole();
      return SQLITE_OK;
    }
    // Once for each time the WAL passes the threshold: a checkpoint beside the writes leaves the
    // frames committed meanwhile, so the WAL stays past the threshold until a whole one, and
    // asking at every commit till then would sync the database once a commit.
    if (self->asked_.exchange(true, std::memory_order_relaxed)) return SQLITE_OK;
    self->request();
    return SQLITE_OK;
  }

  // What a write waits for before it asks for the write permit: a whole checkpoint asked for and
  // not yet holding the permit. The wait ends when the semaphore is closed. None nearly always.
  bool whole_due() const noexcept { return whole_due_.load(std::memory_order_acquire); }
  std::optional<runtime::Semaphore> whole_awaited() const {
    if (!whole_due_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lk(mu_);
    return whole_turn_;
  }

 private:
  // Ends a whole checkpoint's request however its job goes: run, refused by a closing pool, or
  // dropped unrun. Writes waiting for its turn must never be left waiting.
  class WholeDone {
   public:
    explicit WholeDone(std::shared_ptr<HandedCheckpoint> self) : self_(std::move(self)) {}
    WholeDone(WholeDone&& o) noexcept = default;
    WholeDone& operator=(WholeDone&&) = delete;
    ~WholeDone() { finish(); }
    HandedCheckpoint& operator*() const noexcept { return *self_; }
    void finish() {
      if (auto self = std::exchange(self_, nullptr)) {
        self->let_writes_go();
        self->running_.store(false, std::memory_order_release);
      }
    }

   private:
    std::shared_ptr<HandedCheckpoint> self_;
  };

  void request() {
    if (running_.exchange(true, std::memory_order_acq_rel)) return;
    auto spawned = threads_.spawn_blocking("sqlite checkpoint", [self = shared_from_this()] {
      // One that did not run, or failed, leaves the WAL past the threshold: the next commit asks
      // again, where it would otherwise wait for twice the threshold and a whole checkpoint that
      // holds up the writes.
      if (!self->run()) self->asked_.store(false, std::memory_order_relaxed);
      self->running_.store(false, std::memory_order_release);
    });
    // A closing pool starts nothing: the last connection to close checkpoints the WAL.
    if (!spawned) running_.store(false, std::memory_order_release);
  }

  // With running_ taken by the caller. A closing pool starts nothing, the job's WholeDone ends the
  // request then: the last connection to close checkpoints the WAL.
  void request_whole() {
    {
      std::lock_guard lk(mu_);
      whole_turn_.emplace(0);
      whole_due_.store(true, std::memory_order_release);
    }
    (void)threads_.spawn_blocking("sqlite checkpoint", [done = WholeDone(shared_from_this())]() mutable {
      (*done).run_whole();
      done.finish();
    });
  }

  void let_writes_go() {
    std::optional<runtime::Semaphore> turn;
    {
      std::lock_guard lk(mu_);
      whole_due_.store(false, std::memory_order_release);
      turn = std::exchange(whole_turn_, std::nullopt);
    }
    if (turn) turn->close();
  }

  // Whether a checkpoint ran and succeeded.
  bool run() {
    // Every reader's permit taken: the checkpoint waits for a later commit rather than for them.
    auto permit = readers_.try_acquire(1);
    if (!permit) return false;
    bool succeeded = false;
    auto done = drive_on_this_thread([](HandedCheckpoint& self, bool& succeeded) -> runtime::Task<Result<void>> {
      // Not the connection the readers are lent first: a read meanwhile would find it busy.
      auto object = co_await self.objects_->get(true);
      if (!object) co_return std::unexpected(BackendError::pool(object.error().message()));
      succeeded = run_passive_checkpoint(self.when_.role, (*object)->raw(), "main", kCheckpointBusyRetries);
      co_return Result<void>{};
    }(*this, succeeded));
    if (!done) warn_checkpoint_failed(when_.role, done.error().message());
    return done && succeeded;
  }

  // The whole checkpoint, in the write permit's next turn and on the write connection, as a write
  // would take them: no reader's permit, so readers waiting for a write never hold it up.
  void run_whole() {
    auto done = drive_on_this_thread([](HandedCheckpoint& self) -> runtime::Task<Result<void>> {
      auto permit = co_await self.writers_.acquire(1);
      if (!permit) zelto::panic("We don't close the semaphore, so it shouldn't ever error");
      // Writes asking for the permit from now on queue behind this turn.
      self.let_writes_go();
      auto parked = self.write_slot_->take();
      if (!parked) {
        auto object = co_await self.objects_->get(true);
        if (!object) co_return std::unexpected(BackendError::pool(object.error().message()));
        parked = std::move(*object);
      }
      (void)run_passive_checkpoint(self.when_.role, (*parked)->raw(), "main", kCheckpointBusyRetries);
      self.write_slot_->park(std::move(*parked));
      co_return Result<void>{};
    }(*this));
    if (!done) warn_checkpoint_failed(when_.role, done.error().message());
  }

  const WalCheckpointing when_;
  const std::shared_ptr<quarvel_sqlite::ObjectPool> objects_;
  const runtime::Semaphore readers_;
  const runtime::Semaphore writers_;
  const std::shared_ptr<WriteConnectionSlot> write_slot_;
  const runtime::Handle threads_;
  std::atomic<bool> running_{false};
  // A checkpoint beside the writes was asked for since the WAL last stood below the threshold.
  std::atomic<bool> asked_{false};
  // A whole checkpoint was asked for and has not taken its turn yet; whole_turn_ is then the
  // semaphore of no permits whose closing lets the writes that waited for it go on.
  std::atomic<bool> whole_due_{false};
  mutable std::mutex mu_;
  std::optional<runtime::Semaphore> whole_turn_;
};

void log_worker_outcome(const Result<void>& ended) {
  if (ended) return;
  const auto& e = ended.error();
  if (e.sqlite_error() && e.sqlite_error()->primary_code() == SQLITE_INTERRUPT) {
    ZLOG_DEBUG(kTarget, "txn worker thread exited due to interruption", logging::field("error", e.message()));
  } else {
    ZLOG_ERROR(kTarget, "txn worker thread error", logging::field("error", e.message()));
  }
}

ConnectionPool::ConnectionPool(std::shared_ptr<quarvel_sqlite::ObjectPool> objects, std::size_t max_connections,
                               std::chrono::milliseconds worker_keep_alive, Durability durability,
                               std::optional<std::chrono::milliseconds> busy_timeout,
                               std::optional<WalCheckpointing> checkpointing,
                               std::shared_ptr<CacheBudget> cache_budget)
    : objects_(std::move(objects)),
      max_connections_(max_connections),
      write_sem_(1),
      read_sem_(max_connections > 1 ? max_connections - 1 : 1),
      durability_(std::move(durability)),
      busy_timeout_(busy_timeout),
      // One thread more for the checkpoint, which waits for the write permit on a thread of its
      // own: the transactions holding the permits may need every other thread meanwhile.
      runtime_(make_private_runtime(max_connections + (checkpointing ? 1 : 0), worker_keep_alive)),
      cache_budget_(std::move(cache_budget)) {
  if (checkpointing) {
    checkpoint_ = std::make_shared<HandedCheckpoint>(*checkpointing, objects_, read_sem_, write_sem_, write_slot_,
                                                     runtime_->handle());
  }
}

ConnectionPool::~ConnectionPool() = default;

runtime::Task<runtime::Permit> ConnectionPool::background_turn() const {
  auto turn = co_await background_turns_.acquire(1);
  if (!turn) zelto::panic("We don't close the semaphore, so it shouldn't ever error");
  co_return std::move(*turn);
}

runtime::Task<Result<std::pair<TransactionPermit, KeepTransactionAlive>>> ConnectionPool::acquire_permit(
    bool write, runtime::Permit turn) const {
  const auto mode = write ? sqlite_metrics::TxnMode::write : sqlite_metrics::TxnMode::read;
  const runtime::Semaphore& sem = write ? write_sem_ : read_sem_;
  runtime::Permit permit;
  sqlite_metrics::PermitOutcome outcome = sqlite_metrics::PermitOutcome::immediate;
  // A whole checkpoint asked for takes the permit's next turn before this write.
  auto checkpoint_turn = write && checkpoint_ ? checkpoint_->whole_awaited() : std::nullopt;
  bool at_once = false;
  if (!checkpoint_turn) {
    if (auto p = sem.try_acquire(1)) {
      permit = std::move(*p);
      at_once = true;
    }
  }
  if (!at_once) {
    auto started = std::chrono::steady_clock::now();
    if (checkpoint_turn) (void)co_await checkpoint_turn->acquire(1);  // closed once it has its turn
    auto waited = co_await sem.acquire(1);
    if (!waited) {
      zelto::panic("We don't close the semaphore, so it shouldn't ever error");
    }
    permit = std::move(*waited);
    sqlite_metrics::record_txn_permit_latency(
        mode, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    outcome = sqlite_metrics::PermitOutcome::deferred;
  }
  sqlite_metrics::count_txn_permit(mode, outcome);

  auto alive = KeepTransactionAlive::create();
  std::optional<quarvel_sqlite::PooledObject> parked;
  if (write) parked = write_slot_->take();
  if (!parked) {
    // A write keeps its connection in the write slot: it spares the one readers are lent first.
    auto object = co_await objects_->get(write);
    if (!object) co_return std::unexpected(BackendError::pool(object.error().message()));
    parked = std::move(*object);
  }

  co_return std::pair{make_permit(write, std::move(*parked), std::move(permit), std::move(turn), alive), std::move(alive)};
}

TransactionPermit ConnectionPool::make_permit(bool write, quarvel_sqlite::PooledObject parked, runtime::Permit permit,
                                              runtime::Permit turn, const KeepTransactionAlive& alive) const {
  // The hook replaces SQLite's automatic checkpoint on this connection, for good: any of the
  // pool's connections may be lent for a write, and only a write's commit calls it.
  if (write && checkpoint_) sqlite3_wal_hook(parked->raw(), &HandedCheckpoint::hook, checkpoint_.get());
  // A connection idle since others joined or left would otherwise keep the larger share it had.
  if (cache_budget_) {
    cache_budget_->fit(*parked);
    cache_budget_->fit_map(*parked, write);
  }
  TransactionPermit out;
  out.connection =
      PooledConnection(std::move(parked), alive.weak(), objects_, write ? write_slot_ : nullptr, cache_budget_.get());
  out.permit = std::move(permit);
  out.turn = std::move(turn);
  out.is_write = write;
  out.busy_timeout = busy_timeout_;
  if (write) {
    std::lock_guard lk(durability_mu_);
    if (durability_.relaxed_watch) {
      bool relaxed = *durability_.relaxed_watch->borrow();
      out.synchronous_override = relaxed ? 0 : durability_.synchronous_level;
    }
    out.commit_syncs = out.synchronous_override.value_or(durability_.synchronous_level) >= 2;
  }
  return out;
}

std::optional<Result<std::pair<KeepTransactionAlive, AcquiredTransaction>>> ConnectionPool::try_begin_here_now(
    bool write, runtime::Permit& turn, bool wait_on_busy) const {
  const runtime::Semaphore& sem = write ? write_sem_ : read_sem_;
  if (write && checkpoint_ && checkpoint_->whole_due()) return std::nullopt;
  auto permit = sem.try_acquire(1);
  if (!permit) return std::nullopt;
  std::optional<quarvel_sqlite::PooledObject> parked;
  if (write) parked = write_slot_->take();
  if (!parked) parked = objects_->try_get_idle(write);
  if (!parked) return std::nullopt;  // the permit goes back; begin_here waits for a connection
  const auto mode = write ? sqlite_metrics::TxnMode::write : sqlite_metrics::TxnMode::read;
  sqlite_metrics::count_txn_permit(mode, sqlite_metrics::PermitOutcome::immediate);
  auto alive = KeepTransactionAlive::create();
  auto begun =
      begin_with_permit(make_permit(write, std::move(*parked), std::move(*permit), std::move(turn), alive), wait_on_busy);
  if (!begun) return Result<std::pair<KeepTransactionAlive, AcquiredTransaction>>(std::unexpect, begun.error());
  return Result<std::pair<KeepTransactionAlive, AcquiredTransaction>>(std::in_place, std::move(alive), std::move(*begun));
}

runtime::Task<Result<TxnStartInfo>> ConnectionPool::spawn_with_acquired_permit(TransactionPermit permit,
                                                                               bool wait_on_busy,
                                                                               WorkerRoutine worker) const {
  auto [reply_tx, reply_rx] = runtime::oneshot::channel<Result<TxnStartInfo>>();
  auto job = [permit = std::move(permit), wait_on_busy, reply = std::move(reply_tx),
              worker = std::move(worker)]() mutable {
    auto still_wanted = [&reply] { return !reply.is_closed(); };
    auto begun = initiate_transaction_waiting_on_busy(std::move(permit), wait_on_busy, still_wanted);
    if (!begun) {
      ZLOG_DEBUG(kTarget, "txn worker failed to initiate transaction", logging::field("error", begun.error().message()));
      (void)std::move(reply).send(std::unexpected(begun.error()));
      return;
    }
    TxnStartInfo info{begun->commit_id(), begun->schema_version()};
    // The routine takes the transaction before the report goes out, so the
    // requester's first request finds it ready.
    auto routine = worker(std::move(*begun));
    if (!std::move(reply).send(info)) return;  // nobody waits: it rolls back once its lane is let go

    log_worker_outcome(drive_on_this_thread(std::move(routine)));
  };
  if (!runtime_) co_return std::unexpected(BackendError::other("could not start a transaction worker thread: the pool is closed"));
  auto spawned = runtime_->handle().spawn_blocking("sqlite worker", std::move(job));
  if (!spawned) {
    co_return std::unexpected(BackendError::other("could not start a transaction worker thread: " +
                                                  spawned.error().message()));
  }
  // The report usually comes within tens of microseconds: look for it for a
  // moment before parking, which spares waking this thread up again.
  for (const auto until = std::chrono::steady_clock::now() + kReportSpin; std::chrono::steady_clock::now() < until;) {
    auto early = reply_rx.try_recv();
    if (early) co_return std::move(*early);
    if (early.error() == runtime::Errc::closed) co_return std::unexpected(BackendError::recv_disconnected());
    for (int i = 0; i < 32; ++i) __builtin_ia32_pause();
  }
  auto got = co_await reply_rx.recv();
  if (!got) co_return std::unexpected(BackendError::recv_disconnected());
  co_return std::move(*got);
}

bool ConnectionPool::spawn_worker(runtime::Task<Result<void>> routine) const {
  if (!runtime_) return false;
  auto job = [routine = std::move(routine)]() mutable { log_worker_outcome(drive_on_this_thread(std::move(routine))); };
  return runtime_->handle().spawn_blocking("sqlite worker", std::move(job)).has_value();
}

bool ConnectionPool::open_ahead(std::size_t count) {
  if (!runtime_) return false;
  // Weak: a pool closed meanwhile is not kept for a connection nobody will take.
  auto job = [objects = std::weak_ptr(objects_), count] {
    for (std::size_t i = 0; i < count; ++i) {
      auto pool = objects.lock();
      if (!pool || !pool->open_idle()) return;
    }
  };
  auto spawned = runtime_->handle().spawn_blocking("sqlite worker", std::move(job));
  if (!spawned) return false;
  ahead_.emplace(std::move(*spawned));
  return true;
}

bool ConnectionPool::close_idle(std::shared_ptr<void> hold) {
  if (!runtime_) return false;
  auto idle = std::make_shared<std::deque<std::unique_ptr<quarvel_sqlite::Connection>>>(objects_->take_idle());
  if (idle->empty()) return false;
  auto job = [idle, hold = std::move(hold)] {
    while (!idle->empty()) idle->pop_front();
  };
  if (runtime_->handle().spawn_blocking("sqlite worker", job)) return true;
  // No thread: the connections go back among the idle ones, to close with the pool.
  for (auto& conn : *idle) objects_->adopt(std::move(conn));
  return false;
}

void ConnectionPool::wait_opened_ahead() const {
  if (ahead_) (void)ahead_->blocking_join();
}

runtime::Task<Result<std::pair<KeepTransactionAlive, AcquiredTransaction>>> ConnectionPool::begin_here(
    bool write, bool wait_on_busy, runtime::Permit turn) const {
  auto acquired = co_await acquire_permit(write, std::move(turn));
  if (!acquired) co_return std::unexpected(acquired.error());
  auto alive = std::move(acquired->second);
  auto begun = begin_with_permit(std::move(acquired->first), wait_on_busy);
  if (!begun) co_return std::unexpected(begun.error());
  co_return std::pair{std::move(alive), std::move(*begun)};
}

Result<AcquiredTransaction> ConnectionPool::begin_with_permit(TransactionPermit permit, bool wait_on_busy) const {
  // The caller waits right here: nobody else can stop wanting the transaction.
  auto begun = initiate_transaction_waiting_on_busy(std::move(permit), wait_on_busy, [] { return true; });
  if (!begun) {
    ZLOG_DEBUG(kTarget, "txn worker failed to initiate transaction", logging::field("error", begun.error().message()));
  }
  return begun;
}

std::optional<Result<AcquiredTransaction>> ConnectionPool::try_begin_write_here(TransactionPermit& permit) const {
  auto begun = try_initiate_write_without_waiting(permit);
  if (begun && !*begun) {
    ZLOG_DEBUG(kTarget, "txn worker failed to initiate transaction", logging::field("error", (*begun).error().message()));
  }
  return begun;
}

runtime::Task<Result<std::pair<KeepTransactionAlive, TxnStartInfo>>> ConnectionPool::spawn_with_txn_request(
    bool write, WorkerRoutine worker) const {
  auto acquired = co_await acquire_permit(write);
  if (!acquired) co_return std::unexpected(acquired.error());
  auto alive = std::move(acquired->second);
  auto started = co_await spawn_with_acquired_permit(std::move(acquired->first), false, std::move(worker));
  if (!started) co_return std::unexpected(started.error());
  co_return std::pair{std::move(alive), *started};
}

}  // namespace zelto::backend_sqlite3
