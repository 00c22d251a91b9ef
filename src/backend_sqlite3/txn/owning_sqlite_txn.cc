#include "backend_sqlite3/txn/owning_sqlite_txn.h"

#include <fmt/core.h>

#include <algorithm>
#include <climits>
#include <limits>

#include "backend_sqlite3/schema/schema.h"
#include "logging/log.h"

namespace zelto::backend_sqlite3 {

namespace {
constexpr std::string_view kTarget = "zelto_backend_sqlite3::owning_sqlite_txn";
constexpr std::chrono::milliseconds kWaitingBusyTimeout{250};

// SQLite takes the time-out as an int: longer ones wait as long as an int allows, and a
// negative one waits not at all, as a zero one does.
int busy_timeout_ms(std::chrono::milliseconds ms) noexcept {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 0, INT_MAX));
}

Result<void> exec(Connection& conn, const std::string& sql) {
  if (auto r = conn.execute_batch(sql); !r) return std::unexpected(sqlite_error(r.error()));
  return {};
}

// BEGIN, COMMIT and ROLLBACK run once or twice in every transaction: they stay prepared in the
// connection's cache instead of being compiled for each use.
std::expected<void, SqliteFailure> run_cached(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->execute(); !r) return std::unexpected(std::move(r.error()));
  return {};
}
}  // namespace

OwningSqliteTxn& OwningSqliteTxn::operator=(OwningSqliteTxn&& o) noexcept {
  if (this != &o) {
    end();
    conn_ = std::move(o.conn_);
  }
  return *this;
}

void OwningSqliteTxn::end() noexcept {
  if (!conn_) return;
  if (!conn_->is_autocommit() && !run_cached(*conn_, "ROLLBACK")) conn_.mark_suspect();
  conn_.release();
}

Result<void> OwningSqliteTxn::commit(std::optional<Connection::SchemaMark> after) {
  Result<void> out;
  if (auto r = run_cached(*conn_, "COMMIT"); !r) {
    out = std::unexpected(sqlite_error(r.error()));
    conn_.mark_suspect();
  } else {
    conn_->schema_mark = after;
  }
  if (!conn_->is_autocommit() && !run_cached(*conn_, "ROLLBACK")) conn_.mark_suspect();
  conn_.release();
  return out;
}

Result<OwningSqliteTxn> OwningSqliteTxn::begin(PooledConnection conn, bool write) {
  auto r = run_cached(*conn, write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) {
    conn.mark_suspect();
    // The connection's busy handler has already waited.
    if (r.error().primary_code() == SQLITE_BUSY) return std::unexpected(BackendError::begin_transaction_timeout());
    return std::unexpected(sqlite_error(r.error()));
  }
  return OwningSqliteTxn(std::move(conn));
}

Result<BusyTimeoutGuard> BusyTimeoutGuard::replace(Connection& conn, std::chrono::milliseconds temporary,
                                                  std::optional<std::chrono::milliseconds> current) {
  std::int64_t ms = 0;
  if (current) {
    ms = busy_timeout_ms(*current);
  } else {
    auto stmt = conn.prepare_cached("PRAGMA busy_timeout");
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    ms = *row ? stmt->column_int64(0) : 0;
  }
  if (ms < 0) ms = 0;
  int rc = sqlite3_busy_timeout(conn.raw(), busy_timeout_ms(temporary));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(conn.failure(rc)));
  return BusyTimeoutGuard(&conn, std::chrono::milliseconds(ms));
}

BusyTimeoutGuard::~BusyTimeoutGuard() {
  if (conn_ == nullptr) return;
  int rc = sqlite3_busy_timeout(conn_->raw(), busy_timeout_ms(previous_));
  if (rc != SQLITE_OK) {
    ZLOG_WARN(kTarget, "failed to restore sqlite busy_timeout after a waiting BEGIN",
              logging::field("error", conn_->failure(rc).message));
  }
}

Result<OwningSqliteTxn> OwningSqliteTxn::begin_immediate_waiting(PooledConnection conn,
                                                                 const std::function<bool()>& still_wanted,
                                                                 std::optional<std::chrono::milliseconds> configured) {
  Result<void> outcome;
  {
    auto guard = BusyTimeoutGuard::replace(*conn, kWaitingBusyTimeout, configured);
    if (!guard) return std::unexpected(guard.error());
    for (;;) {
      auto r = run_cached(*conn, "BEGIN IMMEDIATE");
      if (r) break;
      if (r.error().primary_code() != SQLITE_BUSY) {
        conn.mark_suspect();
        outcome = std::unexpected(sqlite_error(r.error()));
        break;
      }
      if (!still_wanted()) {
        outcome = std::unexpected(BackendError::begin_transaction_timeout());
        break;
      }
    }
  }  // the earlier busy time-out is back
  if (!outcome) return std::unexpected(outcome.error());
  return OwningSqliteTxn(std::move(conn));
}

Result<void> AcquiredTransaction::commit(AcquiredTransaction txn) {
  // A write that changed no schema leaves the version as it was, at the counter it wrote. Any
  // schema change inside the transaction dropped the mark (see the operations).
  std::optional<Connection::SchemaMark> after;
  auto& mark = txn.connection().schema_mark;
  if (txn.is_write_) {
    // The data version does not count this connection's own commits, and no other connection
    // committed while this one held the write lock: the version read at the begin still tells
    // whether the counter has moved past this commit's id.
    if (mark && mark->counter + 1 == txn.commit_id_) {
      after = Connection::SchemaMark{txn.commit_id_, mark->schema_version, mark->data_version};
    }
    mark.reset();
  } else {
    // A reader changes nothing: what it found still holds.
    after = mark;
  }
  auto r = txn.txn_.commit(after);
  txn.turn_.release();
  txn.permit_.release();
  return r;
}

namespace {
Result<void> apply_synchronous_override(TransactionPermit& permit) {
  if (!permit.synchronous_override) return {};
  return exec(*permit.connection, fmt::format("PRAGMA synchronous = {}", *permit.synchronous_override));
}

// "PRAGMA data_version"; in a deferred transaction it also takes the read snapshot.
Result<std::int64_t> read_data_version(Connection& conn) {
  auto stmt = conn.prepare_cached("PRAGMA data_version");
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  if (!*row) return std::unexpected(sqlite_error(SqliteFailure{SQLITE_ERROR, "Query returned no rows"}));
  return stmt->column_int64(0);
}

// What follows a begin: the schema version and the commit id.
Result<AcquiredTransaction> finish_begin(TransactionPermit& permit, OwningSqliteTxn begun) {
  Connection& conn = begun.connection();

  // A connection that has seen no other connection's commit since it last read the counter and
  // the schema version, or wrote the counter in a commit of its own (which the data version does
  // not count), finds both as they were then: a reader its snapshot's id, a writer the id after
  // it, without a lookup of the counter. A writer holds the write lock from its begin on, so no
  // other commit comes between its reading of the data version and its own commit.
  auto dv = read_data_version(conn);
  if (!dv) return std::unexpected(dv.error());
  const std::optional<std::int64_t> data_version = *dv;
  if (conn.schema_mark && conn.schema_mark->data_version == data_version) {
    const std::uint64_t counter = conn.schema_mark->counter;
    if (!permit.is_write) {
      return AcquiredTransaction(std::move(permit.permit), std::move(begun), false, counter,
                                 conn.schema_mark->schema_version, std::move(permit.turn), false);
    }
    // The counter read below refuses one that leaves no next id, as it does from the file.
    if (counter < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return AcquiredTransaction(std::move(permit.permit), std::move(begun), true, counter + 1,
                                 conn.schema_mark->schema_version, std::move(permit.turn), permit.commit_syncs);
    }
  }

  auto counter = get_tx_id(conn);
  bool counted = true;
  if (!counter) {
    const auto& info = counter.error().sqlite_error();
    bool missing_table = counter.error().kind() == store_backend::BackendErrorKind::Sqlite && info &&
                         info->primary_code() == SQLITE_ERROR;
    if (!missing_table) return std::unexpected(counter.error());
    if (!permit.is_write) {
      // A deferred transaction takes its read snapshot at its first read.
      auto stmt = conn.prepare_cached("SELECT 1 FROM SQLITE_MASTER");
      if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
      if (auto row = stmt->step(); !row) return std::unexpected(sqlite_error(row.error()));
    }
    counter = 1;
    counted = false;
  }

  // Every schema change of a store's file commits in a write transaction, and every write
  // transaction's commit advances the counter: while the counter reads as it did when this
  // connection last read the schema version, the version is still the one it read then.
  std::int32_t schema_version = 0;
  if (counted && conn.schema_mark && conn.schema_mark->counter == *counter) {
    schema_version = conn.schema_mark->schema_version;
    conn.schema_mark->data_version = data_version;
  } else {
    auto stmt = conn.prepare_cached("PRAGMA schema_version");
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    if (!*row) return std::unexpected(sqlite_error(SqliteFailure{SQLITE_ERROR, "Query returned no rows"}));
    schema_version = static_cast<std::int32_t>(stmt->column_int64(0));
    conn.schema_mark.reset();
    if (counted) conn.schema_mark = Connection::SchemaMark{*counter, schema_version, data_version};
  }
  std::uint64_t commit_id = permit.is_write ? *counter + 1 : *counter;
  return AcquiredTransaction(std::move(permit.permit), std::move(begun), permit.is_write, commit_id, schema_version,
                             std::move(permit.turn), permit.is_write && permit.commit_syncs);
}

}  // namespace

Result<AcquiredTransaction> initiate_transaction_waiting_on_busy(TransactionPermit permit, bool wait_on_busy,
                                                                 const std::function<bool()>& still_wanted) {
  if (auto r = apply_synchronous_override(permit); !r) return std::unexpected(r.error());
  auto txn = (permit.is_write && wait_on_busy)
                 ? OwningSqliteTxn::begin_immediate_waiting(std::move(permit.connection), still_wanted,
                                                            permit.busy_timeout)
                 : OwningSqliteTxn::begin(std::move(permit.connection), permit.is_write);
  if (!txn) return std::unexpected(txn.error());
  return finish_begin(permit, std::move(*txn));
}

std::optional<Result<AcquiredTransaction>> try_initiate_write_without_waiting(TransactionPermit& permit) {
  if (auto r = apply_synchronous_override(permit); !r) return Result<AcquiredTransaction>(std::unexpect, r.error());
  std::expected<void, SqliteFailure> begun;
  {
    // Not even the connection's busy time-out: a busy database is waited out by a worker thread.
    auto guard = BusyTimeoutGuard::replace(*permit.connection, std::chrono::milliseconds(0), permit.busy_timeout);
    if (!guard) return Result<AcquiredTransaction>(std::unexpect, guard.error());
    begun = run_cached(*permit.connection, "BEGIN IMMEDIATE");
  }  // the configured busy time-out is back
  if (!begun) {
    if (begun.error().primary_code() == SQLITE_BUSY) return std::nullopt;
    permit.connection.mark_suspect();
    return Result<AcquiredTransaction>(std::unexpect, sqlite_error(begun.error()));
  }
  return finish_begin(permit, OwningSqliteTxn(std::move(permit.connection)));
}

}  // namespace zelto::backend_sqlite3
