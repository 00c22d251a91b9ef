#pragma once
// The connection pool of one database file: the bounded object pool of
// connections, the two transaction semaphores (one write permit,
// max_connections - 1 read permits) and the private runtime whose blocking
// threads ("sqlite worker") each run one transaction's worker: an
// asynchronous caller's write from BEGIN to its end, or the streams of a
// transaction begun on the caller's thread (a caller whose thread may block
// runs everything else of its transactions there).
//
// Those are threads of their own, not jobs of the instance's task executor:
// each holds a SQLite connection for a whole transaction and blocks inside
// SQLite (a BEGIN waiting on a busy database, long statements), so they are
// bounded by the pool's size and kept apart from the instance's blocking
// work. A finished worker parks and takes the next transaction.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "backend_sqlite3/opening/db_role.h"
#include "backend_sqlite3/txn/owning_sqlite_txn.h"
#include "backend_sqlite3/permits.h"
#include "quarvel_sqlite/object_pool.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"

namespace zelto::backend_sqlite3 {

struct Durability {
  // The builder's relaxed-durability watch: true makes write transactions
  // run with synchronous = 0.
  std::optional<runtime::watch::Receiver<bool>> relaxed_watch;
  // The `sqlite3_synchronous` level read at open.
  std::int64_t synchronous_level = 1;
};

// When the pool's write connections checkpoint the WAL: once it holds `pages` pages after a
// commit (SQLite's own automatic checkpoint, the `wal_autocheckpoint` pragma), passively.
// `role` labels the checkpoint's metrics and warnings.
struct WalCheckpointing {
  int pages = 1000;
  DbRole role = DbRole::unrecognized;
};

class CacheBudget;
class HandedCheckpoint;

// Logs how a transaction's worker ended (an interruption at debug level,
// other failures as errors).
void log_worker_outcome(const Result<void>& ended);

class ConnectionPool {
 public:
  // The worker routine: runs on the worker thread with the begun transaction
  // and ends with the transaction.
  using WorkerRoutine = std::move_only_function<runtime::Task<Result<void>>(AcquiredTransaction)>;

  // `objects` is the object pool as the builder configured it (capacity
  // max_connections, time-outs, post-create hook). Worker threads idle for
  // `worker_keep_alive` before they end.
  // `busy_timeout` is the busy time-out the post-create hook gives every
  // connection (nothing else changes it for longer than a waiting begin).
  // With `checkpointing`, the checkpoint a commit makes due runs on a thread of
  // the pool, not inside the commit: beside the writes with a reader's
  // connection of its own, or, once the WAL is at twice the threshold, in the
  // write permit's next turn on the write connection. A write transaction's
  // commit then waits for its own WAL frames only, and may run on its caller's
  // thread. Without it, the connections keep SQLite's automatic checkpoint
  // inside the commit.
  // With `cache_budget`, the budget the post-create hook counts the connections in: a connection
  // is lent, and given back, with its cache at its share among the connections open then.
  ConnectionPool(std::shared_ptr<quarvel_sqlite::ObjectPool> objects, std::size_t max_connections,
                 std::chrono::milliseconds worker_keep_alive, Durability durability,
                 std::optional<std::chrono::milliseconds> busy_timeout = std::nullopt,
                 std::optional<WalCheckpointing> checkpointing = std::nullopt,
                 std::shared_ptr<CacheBudget> cache_budget = nullptr);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Drops the private runtime here unless it was taken out (joining its
  // threads): the environment takes it out first and drops it where
  // blocking is allowed.
  ~ConnectionPool();

  // The private runtime, for the environment to drop; the pool starts no
  // transaction afterwards.
  std::optional<runtime::Runtime> take_runtime() noexcept { return std::exchange(runtime_, std::nullopt); }

  const std::shared_ptr<quarvel_sqlite::ObjectPool>& objects() const noexcept { return objects_; }
  std::size_t max_connections() const noexcept { return max_connections_; }
  std::size_t available_permits(bool write) const { return (write ? write_sem_ : read_sem_).available_permits(); }
  // Whether a begin of this mode waits for a permit now: the semaphore refuses even a permit of
  // none only while others wait.
  bool permit_awaited(bool write) const { return !(write ? write_sem_ : read_sem_).try_acquire(0).has_value(); }

  // A permit of the mode's semaphore (arrival order), then a connection with
  // the liveness progress handler: for a write, the connection the previous
  // write transaction left in the write slot when there is one. Failure:
  // `Pool` with the object pool's text; nothing is held then.
  // A background reader's `turn` goes with the permit (see background_turn).
  runtime::Task<Result<std::pair<TransactionPermit, KeepTransactionAlive>>> acquire_permit(
      bool write, runtime::Permit turn = {}) const;

  // The turn of a background reader (maintenance, collectors, scans nobody
  // waits on): such readers hold one at a time, from before their permit
  // until their connection is idle again, so a burst of them (as at an
  // opening) shares one connection instead of opening one each. A reader
  // holding a turn must not wait for another background reader.
  runtime::Task<runtime::Permit> background_turn() const;

  // Starts the worker thread with the permit and waits for its start report.
  // Abandoning the wait is safe: the worker finds nobody to report to, rolls
  // back and releases what it holds. `RecvError` when the thread ends
  // without answering.
  runtime::Task<Result<TxnStartInfo>> spawn_with_acquired_permit(TransactionPermit permit, bool wait_on_busy,
                                                                 WorkerRoutine worker) const;

  // Opens `count` connections one after another on a thread of the pool and keeps them idle, so
  // that a first read that comes while the opening goes on finds one ready. One after another:
  // a `get` waits for a connection that is opening, and the first is wanted before the others.
  // False when no thread could be started.
  bool open_ahead(std::size_t count = 1);
  // Waits until the connection open_ahead asked for is open (or was not), from a thread that may
  // block; at once when none was asked for. Once only.
  void wait_opened_ahead() const;

  // Closes the connections idle now one after another on a thread of the pool, `hold` kept
  // until the last is closed; a later transaction opens what it needs. False (they stay idle)
  // when there were none or no thread could be started.
  bool close_idle(std::shared_ptr<void> hold);

  // Starts a worker thread running `routine` (a transaction already begun:
  // its state is elsewhere). False when no thread could be started.
  bool spawn_worker(runtime::Task<Result<void>> routine) const;

  // acquire_permit, then begin_with_permit right here on the calling thread:
  // for reads, whose deferred BEGIN does not wait for writers, and for the
  // writes of a caller whose thread may block.
  runtime::Task<Result<std::pair<KeepTransactionAlive, AcquiredTransaction>>> begin_here(
      bool write, bool wait_on_busy, runtime::Permit turn = {}) const;

  // begin_here without waiting on the calling thread, when a permit and an idle connection are
  // there at once: the begun transaction or the failure of its BEGIN; none when begin_here would
  // wait for one of them, with nothing taken and `turn` left with the caller. `wait_on_busy` as
  // for begin_here.
  std::optional<Result<std::pair<KeepTransactionAlive, AcquiredTransaction>>> try_begin_here_now(
      bool write, runtime::Permit& turn, bool wait_on_busy = false) const;

  // Begins the transaction of `permit` on the calling thread, retrying a busy
  // write begin when `wait_on_busy`; a failure is logged as the worker's.
  Result<AcquiredTransaction> begin_with_permit(TransactionPermit permit, bool wait_on_busy) const;

  // Begins the write of `permit` on the calling thread when the database's write lock is free at
  // once: none when it is busy, `permit` left for a begin that waits (see
  // try_initiate_write_without_waiting); a failure is logged as the worker's.
  std::optional<Result<AcquiredTransaction>> try_begin_write_here(TransactionPermit& permit) const;

  // acquire_permit, then spawn_with_acquired_permit without waiting on a
  // busy database. The token is returned with the start report.
  runtime::Task<Result<std::pair<KeepTransactionAlive, TxnStartInfo>>> spawn_with_txn_request(bool write,
                                                                                             WorkerRoutine worker) const;

 private:
  // The permit around a connection taken for it.
  TransactionPermit make_permit(bool write, quarvel_sqlite::PooledObject parked, runtime::Permit permit,
                                runtime::Permit turn, const KeepTransactionAlive& alive) const;

  std::shared_ptr<quarvel_sqlite::ObjectPool> objects_;
  std::size_t max_connections_;
  runtime::Semaphore write_sem_;
  runtime::Semaphore read_sem_;
  runtime::Semaphore background_turns_{1};
  mutable std::mutex durability_mu_;
  Durability durability_;
  std::optional<std::chrono::milliseconds> busy_timeout_;
  // The write transactions' connection between them; it keeps its pool slot,
  // which the read permits (max_connections - 1) never need.
  std::shared_ptr<WriteConnectionSlot> write_slot_ = std::make_shared<WriteConnectionSlot>();
  std::optional<runtime::Runtime> runtime_;
  std::optional<runtime::JoinHandle<void>> ahead_;
  // Installed as the WAL hook of every connection lent for a write; it outlives
  // the pool while a checkpoint it started still runs.
  std::shared_ptr<HandedCheckpoint> checkpoint_;
  std::shared_ptr<CacheBudget> cache_budget_;
};

}  // namespace zelto::backend_sqlite3
