#pragma once
// The SQLite backend's transaction handle. Every operation is split in two:
// the front end here, on the caller's task, validates its arguments, composes
// the SQL text and makes one request of the transaction's lane; the worker
// half (operations.cc) runs the SQL on the transaction's connection and
// answers, on the caller's thread when the request is short and the connection
// free there, else on the transaction's worker thread (see TxnLane).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend_sqlite3/inner.h"
#include "backend_sqlite3/permits.h"
#include "backend_sqlite3/txn/streaming.h"
#include "backend_sqlite3/schema/table_set.h"
#include "backend_sqlite3/txn/worker.h"
#include "store_backend/backend.h"
#include "store_backend/lent_reads.h"
#include "store_backend/lent_writes.h"

namespace zelto::backend_sqlite3 {

using store_backend::ByteSet;
using store_backend::KeyRange;
using store_backend::PutEntry;
using store_backend::RowLimit;
using store_backend::RowPredicate;
using store_backend::RowStream;
using store_backend::Table;
using store_backend::TombstoneFilter;
using store_backend::Token;

// The texts the front ends compose (exposed for tests and for other parts of
// the backend that build statements of the same shapes).
namespace sql {
std::string count_range(const Table& table, bool has_from, bool has_until, TombstoneFilter tombstone);
std::string del_range(const Table& table, bool has_from, bool has_until, RowLimit limit, TombstoneFilter tombstone);
// "REPLACE INTO T VALUES (?1, ?2[, ?N[, F]]), ..." for `entries`, numbering the key and value
// parameters from 1; every row of a commit-id indexed table shares the one parameter ?N after
// them (N = 2 * rows + 1), which takes the commit id. The id is bound, not written into the text,
// so that every transaction reuses the statement its connection already prepared.
// With `as_new`, "INSERT OR IGNORE INTO T ...": rows said to be new, inserted where none is stored
// under their keys (the statement's change count then says whether one was).
std::string put_batch(const Table& table, std::span<const PutEntry> entries, bool as_new = false);
std::string put_batch(const Table& table, std::span<const store_backend::LentPut> entries, bool as_new = false);
// The replacement put_batch writes for the same rows as `as_new_text`, an `as_new` text.
std::string put_batch_replacing(std::string_view as_new_text);
// "REPLACE INTO T VALUES (?1, ?2[, ?3[, F]])", the commit id bound to ?3.
std::string put(const Table& table, bool tombstone);
// The same row of a collection table rewritten in place when it is there with tombstone flag F:
// "UPDATE T SET v = ?2, s = ?3 WHERE k = ?1 AND tombstone = F".
std::string update_in_place(const Table& table, bool tombstone);
// LIKE pattern of a prefix: "\" "%" "_" escaped, "%" appended.
std::string like_prefix_pattern(std::string_view prefix);
// The fixed statement of list_tables_with_prefix.
extern const char* const kListTablesWithPrefix;
}  // namespace sql

// A request that writes or deletes at most this many rows is short: it may run on the calling
// thread while the worker is idle (the writes of one document and its postings come in batches
// of a few rows). Larger batches go to the worker thread.
inline constexpr std::size_t kShortBatchRows = 64;
TxnWorkerHandle::Route route_for_rows(std::size_t rows) noexcept;

// The commit id as stored (signed 64-bit); 2^63 or more ends the process.
std::int64_t commit_id_as_i64(std::uint64_t id, const char* what = "commit ID shouldn't be too large to fit in an i64");

// The lower bound of a change scan: the bound to bind and the comparison that puts it before `s`
// ("<=", or "<" past the stored range, which matches no row). Any `since` is answered.
struct ChangeBound {
  std::int64_t bound;
  const char* op;
};
ChangeBound change_bound(std::uint64_t since) noexcept;

class Transaction final : public store_backend::WriteTransaction,
                          public store_backend::LentReads,
                          public store_backend::LentWrites {
 public:
  Transaction(Token token, TxnWorkerHandle worker, KeepTransactionAlive alive, TxnStartInfo info,
              std::shared_ptr<EnvInner> env);
  ~Transaction() override;
  // From the thread's recycling cache, like the task frames: one is made and let go with every
  // transaction. (The class is final, so the size is always its own.)
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  Token token() const noexcept override { return token_; }
  std::uint64_t id() const noexcept override { return commit_id_; }

  Task<Result<std::optional<Table>>> open_table(std::string_view name) override;
  std::optional<Table> open_table_now(std::string_view name) override;
  Task<Result<std::vector<std::string>>> list_tables_with_prefix(std::string_view prefix) override;
  Task<Result<std::optional<Bytes>>> get(const Table& table, ByteView key) override;
  Task<Result<std::optional<Bytes>>> get_if_changed(const Table& table, ByteView key, std::uint64_t since) override;
  Task<Result<RowStream>> get_multiple(const Table& table, std::span<const Bytes> keys, bool skip_tombstones) override;
  Task<Result<void>> lend_multiple(const Table& table, std::span<const ByteView> keys, bool skip_tombstones,
                                   const Visit& visit) override;
  Task<Result<RowStream>> get_range(const Table& table, KeyRange range, RowLimit limit,
                                    TombstoneFilter tombstone) override;
  Task<Result<RowStream>> get_range_filtered(const Table& table, KeyRange range, RowLimit limit,
                                             TombstoneFilter tombstone, RowPredicate predicate) override;
  Task<Result<RowStream>> get_changed(const Table& table, std::uint64_t since, bool order_by_key) override;
  Task<Result<std::uint64_t>> count_range(const Table& table, KeyRange range, TombstoneFilter tombstone) override;
  Task<Result<bool>> is_empty(const Table& table) override;
  Task<Result<std::vector<std::string>>> empty_tables(std::span<const std::string> names) override;
  Task<Result<void>> rollback() override;

  Task<Result<Table>> create_table(std::string_view name, bool commit_id_indexed) override;
  Task<Result<Table>> create_collection_table(std::string_view name) override;
  Task<Result<void>> delete_table(std::string_view name) override;
  Task<Result<Table>> add_commit_id_index(const Table& table) override;
  Task<Result<void>> put(const Table& table, ByteView key, ByteView value, bool tombstone) override;
  Task<Result<void>> put_batch(const Table& table, std::span<const PutEntry> entries) override;
  Task<Result<void>> put_lent_batch(const Table& table, std::span<const store_backend::LentPut> entries) override;
  Task<Result<bool>> del_key(const Table& table, ByteView key) override;
  Task<Result<std::vector<Bytes>>> del_key_batch(const Table& table, std::span<const Bytes> keys) override;
  Task<Result<ByteSet>> del_key_batch_hashed(const Table& table, std::span<const Bytes> keys) override;
  Task<Result<std::uint64_t>> del_range(const Table& table, KeyRange range, RowLimit limit,
                                        TombstoneFilter tombstone) override;
  Task<Result<std::uint64_t>> clear(const Table& table) override;
  Task<Result<void>> commit() override;
  std::optional<Result<void>> try_commit_now() override;

  // ---- query-language index tables (defined in index_tables.cc)
  Task<Result<void>> ensure_index(std::string_view collection, std::string_view index, std::size_t key_count) override;
  Task<Result<void>> drop_index(std::string_view collection, std::string_view index) override;
  Task<Result<void>> upsert_posting(std::string_view collection, std::string_view index, ByteView doc_id,
                                    std::span<const store_backend::IndexKeyValue> keys) override;
  Task<Result<void>> delete_posting(std::string_view collection, std::string_view index, ByteView doc_id) override;
  Task<Result<void>> upsert_postings_batch(std::string_view collection, std::string_view index,
                                           std::span<const store_backend::IndexPostingBatchEntry> entries) override;
  Task<Result<void>> delete_postings_batch(std::string_view collection, std::span<const std::string> indexes,
                                           std::span<const Bytes> doc_ids) override;
  Task<Result<store_backend::IndexScanStream>> index_scan(std::string_view collection, std::string_view index,
                                                          std::size_t key_count,
                                                          const store_backend::IndexKeySpan& span,
                                                          store_backend::IndexScanDirection direction) override;
  Result<store_backend::RowCursorPtr> range_cursor(const Table& table, KeyRange range,
                                                   TombstoneFilter tombstone) override;
  Result<store_backend::IndexCursorPtr> index_cursor(std::string_view collection, std::string_view index,
                                                     std::size_t key_count, const store_backend::IndexKeySpan& span,
                                                     store_backend::IndexScanDirection direction,
                                                     const Table* documents) override;

  // ---- for other parts of the backend that add operations
  const TxnWorkerHandle& worker() const noexcept { return worker_; }
  // Gone with this handle: what reads that outlive a call use to reach it (index cursors).
  // Made with the first such read: a transaction of plain calls needs none.
  std::weak_ptr<Transaction* const> weak_self() const;
  EnvInner& env() const noexcept { return *env_; }
  const std::shared_ptr<EnvInner>& shared_env() const noexcept { return env_; }
  std::int32_t schema_version() const noexcept { return schema_version_; }
  bool wrote() const noexcept { return wrote_; }
  bool schema_changed() const noexcept { return schema_changed_; }
  void mark_wrote() noexcept { wrote_ = true; }
  void mark_schema_changed() noexcept { schema_changed_ = true; }
  // The current `sqlite_batch_size`.
  std::uint64_t batch_size() const;
  // Capacity, in messages, of the row channel of a scan with `limit`:
  // min(limit, sqlite_batch_size) / 64, at least 1.
  std::size_t channel_backlog_for_limit(RowLimit limit) const;
  // A read of at most one batch (see ReadHere) done on this thread while the connection is free
  // here: its whole result as a stream, a failure as the last item (logged as a streamed read's
  // with `operation`, when given). None when the read is the worker's: the connection is in use
  // there, or the rows are more than a batch.
  std::optional<RowStream> read_here(std::string_view operation,
                                     const std::function<std::optional<ReadHere>(Connection&)>& read);
  // Sends a producer to the worker and returns the caller's end of its rows: as their batches,
  // or as a stream.
  Result<RowReceiver> start_rows(signal::Stream::Kind kind, std::size_t channel_capacity,
                                 std::move_only_function<StreamTask(Connection&, RowSender)> producer);
  Result<RowStream> start_stream(signal::Stream::Kind kind, std::size_t channel_capacity,
                                 std::move_only_function<StreamTask(Connection&, RowSender)> producer);

 private:
  Task<Result<std::uint64_t>> execute_query(std::string sql, PositionalParams params,
                                            TxnWorkerHandle::Route route = TxnWorkerHandle::Route::worker,
                                            std::optional<std::int64_t> commit_id = std::nullopt);
  // get's read on this thread while the connection is free here; none when it is the worker's.
  std::optional<Result<std::optional<Bytes>>> value_here(std::string_view text, ByteView key,
                                                         std::optional<std::int64_t> since);
  Task<Result<std::vector<Bytes>>> delete_keys(const Table& table, std::span<const Bytes> keys);
  // One row of a collection table (parameters: key, value, borrowed until the answer).
  Task<Result<void>> put_document(const Table& table, std::array<ByteView, 2> key_and_value, bool tombstone,
                                  std::int64_t commit_id);
  Task<Result<Table>> create_table_internal(std::string_view name, bool indexed, bool collection);
  // put_batch of owned or lent rows, bound where they are.
  template <class Entry>
  Task<Result<void>> put_rows(const Table& table, std::span<const Entry> entries);

  Token token_;
  TxnWorkerHandle worker_;
  KeepTransactionAlive alive_;
  std::uint64_t commit_id_;
  std::int32_t schema_version_;
  std::shared_ptr<EnvInner> env_;
  // Texts of this transaction's get_multiple statements, made with its first get_multiple.
  std::shared_ptr<GetMultipleSqlCache> multiple_texts_;
  bool wrote_ = false;
  bool schema_changed_ = false;
  // Made by weak_self; used only by the handle's owner, as the handle is.
  mutable std::shared_ptr<Transaction* const> self_;
};


}  // namespace zelto::backend_sqlite3
