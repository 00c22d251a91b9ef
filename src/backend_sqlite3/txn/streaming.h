#pragma once
// Producers of the streamed reads (range scans, filtered range scans, multi-key reads) and the
// statement texts they run.
//
// A producer is made on the caller's side, sent to the transaction's worker inside a
// signal::Stream, started there with the transaction's connection and the sending end of a
// bounded row channel, and then driven on the worker thread beside later requests. It sends rows
// in batches of at most kRowBatchSize, waiting for room in the channel, so a slow consumer holds
// it back. Every failure it meets (preparing, binding, reading a row, the filter predicate) goes
// to the consumer as the channel's last message: a stream never ends early without saying why.
// A producer whose consumer is gone stops at its next send and ends with success.
//
// Filtered scans call the SQL function zelto_filter(k, v). It is registered once per connection
// and calls the predicate of whichever scan is stepping at that moment, so any number of filtered
// scans may be open on one transaction at once (re-registering the function while a statement
// uses it is refused by SQLite, which used to end the transaction).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend_sqlite3/txn/worker.h"
#include "store_backend/backend.h"

namespace zelto::backend_sqlite3 {

class Transaction;

// A producer as Transaction::start_stream takes it.
using RowProducer = std::move_only_function<StreamTask(Connection&, RowSender)>;

// ---- statement texts

// "SELECT k,v from T WHERE ?1 <= k AND k < ?2 AND tombstone = F ORDER BY k LIMIT ?3" and its
// shapes: ?1 and ?2 appear only when that bound is given, ?3 only with a limit; the tombstone
// clause only with a filter on a collection table.
std::string get_range_sql(const store_backend::Table& table, bool has_from, bool has_until,
                          store_backend::RowLimit limit, store_backend::TombstoneFilter tombstone);
// As get_range_sql, "FROM" in upper case and "zelto_filter(k, v)" as the last condition.
std::string get_range_filtered_sql(const store_backend::Table& table, bool has_from, bool has_until,
                                   store_backend::RowLimit limit, store_backend::TombstoneFilter tombstone);
// "SELECT k,v FROM T WHERE k IN (?,?,...)" with `count` placeholders, and
// " AND tombstone = 0" when tombstones are excluded.
std::string get_multiple_sql(std::string_view table, std::size_t count, bool exclude_tombstones);

// The texts of get_multiple statements by (table, key count, exclude-tombstones flag), shared
// by the multi-key reads of one transaction.
class GetMultipleSqlCache {
 public:
  std::string get_or_build(std::string_view table, std::size_t count, bool exclude_tombstones);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::tuple<std::string, std::size_t, bool>, std::string, std::less<>> texts_;
};

// ---- sizing

// Keys per get_multiple statement: 1 for no keys, else min(n, kMaxBoundParameters).
std::size_t get_multiple_chunk_size(std::size_t key_count);
// Row-channel capacity of get_multiple, in messages: min(n / 64, 998) + 1.
std::size_t get_multiple_channel_capacity(std::size_t key_count);

// ---- producers

// get_range: prepares `sql` through the statement cache, binds ?1 = from, ?2 = until (BLOBs,
// each only when given) and ?3 = limit, and streams the rows.
RowProducer range_producer(std::string sql, std::optional<Bytes> from, std::optional<Bytes> until,
                           store_backend::RowLimit limit);
// get_range_filtered: as range_producer, `sql` calling zelto_filter(k, v), which answers
// `predicate` for each row while this scan steps.
RowProducer filtered_range_producer(std::string sql, std::optional<Bytes> from, std::optional<Bytes> until,
                                    store_backend::RowLimit limit, store_backend::RowPredicate predicate);
// get_multiple: the keys in chunks of `chunk_size` (at most kMaxBoundParameters), each chunk one
// statement; batches span chunks. Rows of one chunk come in SQLite's order; a key listed twice in
// one chunk yields its row once. `texts` may be null.
RowProducer get_multiple_producer(std::string table, std::span<const Bytes> keys, std::size_t chunk_size,
                                  bool exclude_tombstones, std::shared_ptr<GetMultipleSqlCache> texts);
RowProducer get_multiple_producer(std::string table, std::span<const ByteView> keys, std::size_t chunk_size,
                                  bool exclude_tombstones, std::shared_ptr<GetMultipleSqlCache> texts);

// ---- reads done at once on the caller's thread

// A read that fits one batch, done at once with the connection held by the caller (where it is
// free, see TxnLane::run_here): its rows, and the failure that ended it after them. The readers
// below answer none, having read a batch and a row more, when the statement holds more than one
// batch (kRowBatchSize rows or kRowBatchBytes): those rows are better streamed from the worker,
// which reads the next batch while the caller works on one.
struct ReadHere {
  RowBatch rows;
  std::optional<BackendError> failure;
};
// The value column of the one row `text` selects, the key bound to ?1 (and `since` to ?2): get's
// and get_if_changed's read, wherever it runs.
Result<std::optional<Bytes>> query_value(Connection& conn, std::string_view text, ByteView key,
                                         std::optional<std::int64_t> since);
// Steps a prepared statement (key column 0, value column 1).
std::optional<ReadHere> read_statement_here(Result<Statement> stmt);
// get_multiple's rows of at most kMaxBoundParameters keys (SQLite's order; a key listed twice
// yields its row once). `texts` may be null.
std::optional<ReadHere> read_get_multiple_here(Connection& conn, std::string_view table, std::span<const Bytes> keys,
                                               bool exclude_tombstones, GetMultipleSqlCache* texts);
// get_multiple's rows of at most kMaxBoundParameters keys handed to `visit` as the statement
// holds them, with the connection held by the caller; the failure that ended the read comes
// after the rows visited before it. `texts` may be null.
Result<void> visit_get_multiple_here(Connection& conn, std::string_view table, std::span<const ByteView> keys,
                                     bool exclude_tombstones, GetMultipleSqlCache* texts,
                                     const std::function<void(ByteView, ByteView)>& visit);
// get_range's rows: `sql` from get_range_sql, bound as range_producer binds it.
std::optional<ReadHere> read_range_here(Connection& conn, const std::string& sql, const std::optional<Bytes>& from,
                                        const std::optional<Bytes>& until, store_backend::RowLimit limit);

// A range of `table` (get_range's rows, no limit) as a cursor its reader steps: one statement,
// stepped under the transaction's lane on the reader's thread while the connection is free there,
// else by a request to its worker; dropped wherever the transaction ends.
Result<store_backend::RowCursorPtr> range_cursor(Transaction& txn, const store_backend::Table& table,
                                                 store_backend::KeyRange range,
                                                 store_backend::TombstoneFilter tombstone);

// Registers zelto_filter on the connection unless it already is (worker side; exposed for
// tests). Never replaces an earlier registration.
Result<void> ensure_filter_function(Connection& conn);

// Steps `stmt` with next_kv_row and sends its rows in batches; a read failure is sent as the
// last message (after the rows of the unsent batch). Answers false when the consumer is gone.
// Shared by the producers here and by other scans of the backend.
runtime::Task<bool> stream_kv_rows(Statement& stmt, const RowSender& tx);

}  // namespace zelto::backend_sqlite3
