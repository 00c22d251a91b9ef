#pragma once
// An SQLite transaction that owns its pooled connection, the begin step with
// its busy handling, and the begun transaction the worker runs on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "backend_sqlite3/permits.h"

namespace zelto::backend_sqlite3 {

// Rolls back on drop when a transaction is still open, then returns the
// connection (progress handler removed).
class OwningSqliteTxn {
 public:
  OwningSqliteTxn() = default;
  explicit OwningSqliteTxn(PooledConnection conn) : conn_(std::move(conn)) {}
  OwningSqliteTxn(OwningSqliteTxn&&) noexcept = default;
  OwningSqliteTxn& operator=(OwningSqliteTxn&& o) noexcept;
  ~OwningSqliteTxn() { end(); }

  Connection& connection() const noexcept { return *conn_; }
  // "COMMIT"; when the connection is still inside a transaction afterwards,
  // "ROLLBACK" (its failure ignored). The connection goes back in any case; a
  // successful commit leaves `after` as the connection's schema mark.
  Result<void> commit(std::optional<Connection::SchemaMark> after = std::nullopt);
  // Rolls back (when needed) and returns the connection.
  void end() noexcept;

  // Begins without waiting on a busy database: SQLITE_BUSY (after the
  // connection's busy handler has waited) is BeginTransactionTimeout. On
  // failure the connection is returned.
  static Result<OwningSqliteTxn> begin(PooledConnection conn, bool write);
  // "BEGIN IMMEDIATE", retried on SQLITE_BUSY with a 250 ms busy time-out
  // while `still_wanted()` answers true; the earlier busy time-out
  // (`configured` when known, else read from the connection) is restored on
  // every way out.
  static Result<OwningSqliteTxn> begin_immediate_waiting(
      PooledConnection conn, const std::function<bool()>& still_wanted,
      std::optional<std::chrono::milliseconds> configured = std::nullopt);

 private:
  PooledConnection conn_;
};

// Remembers a connection's busy time-out and restores it when dropped.
class BusyTimeoutGuard {
 public:
  // Reads the current busy time-out (negative counts as 0), unless the caller
  // knows it as `current`, and sets `temporary`.
  static Result<BusyTimeoutGuard> replace(Connection& conn, std::chrono::milliseconds temporary,
                                          std::optional<std::chrono::milliseconds> current = std::nullopt);
  BusyTimeoutGuard(BusyTimeoutGuard&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), previous_(o.previous_) {}
  BusyTimeoutGuard& operator=(BusyTimeoutGuard&&) = delete;
  ~BusyTimeoutGuard();
  std::chrono::milliseconds previous() const noexcept { return previous_; }

 private:
  BusyTimeoutGuard(Connection* c, std::chrono::milliseconds prev) : conn_(c), previous_(prev) {}
  Connection* conn_;
  std::chrono::milliseconds previous_;
};

// The begun transaction, owned by the worker thread.
class AcquiredTransaction {
 public:
  AcquiredTransaction(runtime::Permit permit, OwningSqliteTxn txn, bool is_write, std::uint64_t commit_id,
                      std::int32_t schema_version, runtime::Permit turn = {}, bool commit_syncs = false)
      : permit_(std::move(permit)), turn_(std::move(turn)), txn_(std::move(txn)), is_write_(is_write),
        commit_syncs_(commit_syncs), commit_id_(commit_id), schema_version_(schema_version) {}
  AcquiredTransaction(AcquiredTransaction&&) noexcept = default;
  AcquiredTransaction& operator=(AcquiredTransaction&&) noexcept = default;
  // Dropping without commit rolls back, returns the connection, then
  // releases the turn and the permit (member order).
  ~AcquiredTransaction() = default;

  Connection& connection() const noexcept { return txn_.connection(); }
  bool is_write() const noexcept { return is_write_; }
  // Its commit syncs the WAL (see TransactionPermit::commit_syncs).
  bool commit_syncs() const noexcept { return commit_syncs_; }
  std::uint64_t commit_id() const noexcept { return commit_id_; }
  std::int32_t schema_version() const noexcept { return schema_version_; }

  // Commits; the connection goes back and the permit is released whatever
  // the outcome.
  static Result<void> commit(AcquiredTransaction txn);

 private:
  runtime::Permit permit_;
  runtime::Permit turn_;
  OwningSqliteTxn txn_;  // declared after the permit and the turn: destroyed (returned) first
  bool is_write_;
  bool commit_syncs_;
  std::uint64_t commit_id_;
  std::int32_t schema_version_;
};

// Begins the transaction on the worker thread: the synchronous override,
// BEGIN (waiting on a busy database for a write with `wait_on_busy`, while
// `still_wanted()`), the schema version and the commit id (the stored
// counter plus one for a write, the counter for a read).
Result<AcquiredTransaction> initiate_transaction_waiting_on_busy(TransactionPermit permit, bool wait_on_busy,
                                                                 const std::function<bool()>& still_wanted);

// The same for a write on the calling thread, only when its write lock is free at once: none
// when SQLite finds the database busy, with `permit` and its connection untouched for a begin
// that waits; otherwise the begun transaction or the failure, `permit` spent.
std::optional<Result<AcquiredTransaction>> try_initiate_write_without_waiting(TransactionPermit& permit);

}  // namespace zelto::backend_sqlite3
