#pragma once
// The storage backend interface: the contract that EVERY backend implements (the in-memory
// backend in backend_in_memory/, the SQLite backend in backend_sqlite3/), and the only way any
// component reaches persistent storage.
//
// A backend holds named tables of byte keys and byte values, ordered bytewise (unsigned bytes,
// a proper prefix before its extensions), reached only through read and write transactions.
// Tables come in three flavours, fixed at creation:
//   plain              key, value
//   commit-id indexed  key, value, the commit id of the transaction that last wrote the row
//                      (get_if_changed, get_changed)
//   collection         key, value, commit id, tombstone flag (the tombstone filters)
// Tombstone filters act on collection tables only and are ignored on the other flavours.
//
// Commit ids: a write transaction's id is the stored transaction counter plus one (its commit
// leaves the counter at that id); a read transaction's id is the counter. Ids are stored as
// signed 64-bit integers, so an id of 2^63 or more reaching storage is a broken invariant.
//
// Ranges are half-open: from (included) to until (excluded), either end absent = unbounded.
//
// Usage rules every backend may rely on:
// - A transaction and its table handles belong to one task at a time; its operations are
//   awaited one after another. A table handle is valid only inside the transaction that opened
//   or created it.
// - Arguments passed by reference or view (tables, keys, ranges, names) must stay alive until
//   the returned task completes (await it in the same expression).
// - A stream is consumed or dropped before its transaction commits, rolls back or is
//   destroyed. A failure while a stream is produced is the stream's last item (stream.h).
// - After commit() or rollback() the transaction is finished; a later operation fails
//   (SendError: nothing is there to serve it). Destroying a write transaction without commit
//   rolls it back.
// - Writes of an uncommitted transaction are invisible to every other transaction; a read
//   transaction sees one consistent state for its whole life.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "runtime/task.h"
#include "store_backend/error.h"
#include "store_backend/stream.h"
#include "types/value/value.h"

namespace zelto::store_backend {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text (no copy).
inline ByteView as_bytes(std::string_view s) noexcept {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct BytesHash {
  std::size_t operator()(const Bytes& b) const noexcept;
};
using ByteSet = std::unordered_set<Bytes, BytesHash>;

// The transaction kind. Reads exist on both; table management, writes, deletes, table_entry
// and commit only on ReadWrite transactions.
enum class Token : std::uint8_t { ReadOnly, ReadWrite };

// The name of the table every backend database holds from the moment it is opened.
inline constexpr std::string_view kMetadataTableName = "__meta";

// The table-name rule: ASCII letters, digits and '_' only, not empty, and not beginning with
// "idx_" or "___" (those belong to the backend's own index objects). Names that pass it are the
// only ones that ever reach SQL text.
bool is_valid_table_name(std::string_view name) noexcept;

// The five tables in which the store's V2 layout kept its index storage ("___customer_numeric_index"
// and its siblings). They carry the prefix the name rule reserves, so no operation takes them
// except delete_table: the migration out of that layout drops them, and nothing may create,
// open or read them again.
bool is_v2_index_table_name(std::string_view name) noexcept;

// A half-open key range; views into the caller's bytes.
struct KeyRange {
  std::optional<ByteView> from;   // included; absent = unbounded below
  std::optional<ByteView> until;  // excluded; absent = unbounded above

  static KeyRange all() { return {}; }
  static KeyRange between(ByteView from, ByteView until) { return {from, until}; }
  static KeyRange starting_at(ByteView from) { return {from, std::nullopt}; }
  static KeyRange before(ByteView until) { return {std::nullopt, until}; }
  bool contains(ByteView key) const noexcept;
};

// Compares two keys bytewise as unsigned bytes (<0, 0, >0).
int compare_keys(ByteView a, ByteView b) noexcept;

// Orders keys by compare_keys, for ordered containers of keys: std::less on byte vectors has a
// memcmp bound that g++ 12 at -O3 takes for unlimited (-Wstringop-overread).
struct KeyLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const noexcept { return compare_keys(a, b) < 0; }
};

// Only rows whose tombstone flag equals the value; std::nullopt = every row. Ignored on tables
// that are not collection tables.
using TombstoneFilter = std::optional<bool>;
// At most this many rows; std::nullopt = no limit.
using RowLimit = std::optional<std::uint32_t>;

struct Row {
  Bytes key;
  Bytes value;
  friend bool operator==(const Row&, const Row&) = default;
};
using RowStream = Stream<Row>;

// Predicate of get_range_filtered over (key, value). It may be called from another thread than
// the caller's (the SQLite backend calls it on the transaction's worker), and must not call
// back into the transaction.
using RowPredicate = std::function<bool(ByteView key, ByteView value)>;

// One entry of put_batch.
struct PutEntry {
  Bytes key;
  Bytes value;
  bool tombstone = false;
  // False when the writer found no row under the key: a backend that rewrites a stored row in
  // place writes this one as new without looking for it first. A wrong false costs that rewrite,
  // never a wrong row.
  bool may_exist = true;
};

// An opened table of one transaction: its name and flavour. Cheap to copy.
class ReadTransaction;

class Table {
 public:
  // Backends write the name into statements as it is, so a handle comes only from a
  // transaction's open and create operations, after the name rule: only ReadTransaction (and so
  // a backend's transactions, through table_key()) can make the key these constructors take.
  class Key {
    Key() = default;
    friend class ReadTransaction;
  };

  Table(Key, std::string name, bool commit_id_indexed, bool collection)
      : name_(std::make_shared<const std::string>(std::move(name))),
        commit_id_indexed_(commit_id_indexed || collection),
        collection_(collection) {}
  Table(Key, std::shared_ptr<const std::string> name, bool commit_id_indexed, bool collection)
      : name_(std::move(name)), commit_id_indexed_(commit_id_indexed || collection), collection_(collection) {}

  const std::string& name() const noexcept { return *name_; }
  const std::shared_ptr<const std::string>& shared_name() const noexcept { return name_; }
  // Rows carry commit ids (commit-id indexed and collection tables).
  bool is_commit_id_indexed() const noexcept { return commit_id_indexed_; }
  // Rows carry a tombstone flag.
  bool is_collection() const noexcept { return collection_; }

  friend bool operator==(const Table& a, const Table& b) noexcept {
    return *a.name_ == *b.name_ && a.commit_id_indexed_ == b.commit_id_indexed_ && a.collection_ == b.collection_;
  }

 private:
  std::shared_ptr<const std::string> name_;
  bool commit_id_indexed_;
  bool collection_;
};

// ---- query-language index (posting) tables

// One evaluated index key value: a Value, or MISSING.
using IndexKeyValue = types::EvalValue<types::Value>;

// One row of a batched posting upsert.
struct IndexPostingBatchEntry {
  Bytes doc_id;  // the document id's stored encoding
  std::vector<IndexKeyValue> keys;
};

// One end of a key-span constraint on one key column.
struct IndexBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  IndexKeyValue value;  // unused when Unbounded

  static IndexBound unbounded() { return {}; }
  static IndexBound included(IndexKeyValue v) { return {Kind::Included, std::move(v)}; }
  static IndexBound excluded(IndexKeyValue v) { return {Kind::Excluded, std::move(v)}; }
};

// The span of an index scan: one (lower, upper) pair per leading key column (the first pair
// constrains key0, the second key1, ...); later columns are unconstrained.
struct IndexKeySpan {
  std::vector<std::pair<IndexBound, IndexBound>> columns;
};

enum class IndexScanDirection : std::uint8_t { Ascending, Descending };

// One row of an index scan: the document id as a Value and the decoded key values.
struct IndexScanItem {
  types::Value doc_id;
  std::vector<IndexKeyValue> keys;
};
using IndexScanStream = Stream<IndexScanItem>;

// One row of an index read that is stepped by its reader: the entry, and on a read joined to the
// documents the stored value of its document's row (a read of the index alone leaves it empty).
struct IndexCursorRow {
  Bytes doc_id;  // the document id's stored encoding
  std::vector<IndexKeyValue> keys;
  Bytes value;
};

// An index span read by one statement that its owner steps: no task and no hand-over per batch
// where the transaction's connection is free on the owner's thread. A read joined to the
// documents yields only entries whose document row exists (and, in a collection table, is no
// tombstone), in index order. It must not outlive its transaction; once that ended, a fill fails.
class IndexCursor {
 public:
  virtual ~IndexCursor();
  // Appends up to `max` rows to `out` on the calling thread: false once the span is exhausted
  // (rows may have been appended), true while more may follow. std::nullopt, with nothing
  // appended, when the transaction's connection is in use elsewhere at the moment; `fill` then
  // waits for it.
  virtual std::optional<Result<bool>> try_fill(std::vector<IndexCursorRow>& out, std::size_t max) = 0;
  // As try_fill, reading where the connection is when it is not free here.
  virtual runtime::Task<Result<bool>> fill(std::vector<IndexCursorRow>& out, std::size_t max) = 0;

  // A row of a read joined to the documents as the step holds it: the document id's stored
  // encoding and the document row's value (empty for a row without one). The views are valid
  // only during the call, which must not call into the transaction; it answers whether more rows
  // are wanted.
  using VisitJoined = std::function<bool(ByteView doc_id, ByteView value)>;
  // For a read joined to the documents: up to `max` rows handed to `visit` on the calling thread
  // without the copies try_fill makes and without their keys, until `visit` answers false. False
  // once the span is exhausted, true while more may follow (also after `visit` declined one); a
  // failure comes after the rows read before it. std::nullopt, with nothing visited, when the
  // connection is in use elsewhere at the moment or the cursor does not lend its rows (the
  // default): the reader then fills.
  virtual std::optional<Result<bool>> try_visit(const VisitJoined& visit, std::size_t max);
};
using IndexCursorPtr = std::unique_ptr<IndexCursor>;

// A key range of a table read by one statement that its owner steps, the counterpart of
// IndexCursor for whole-table scans: no task and no hand-over per batch where the transaction's
// connection is free on the owner's thread. Rows come in ascending key order, as get_range gives
// them. It must not outlive its transaction; once that ended, a read fails.
class RowCursor {
 public:
  // Called with each row's key and value; the views are valid only during the call, which must
  // not call into the transaction.
  using Visit = std::function<void(ByteView key, ByteView value)>;

  virtual ~RowCursor();
  // Hands up to `max` rows to `visit` on the calling thread: false once the range is exhausted
  // (rows may have been visited), true while more may follow; a failure comes after the rows
  // read before it. std::nullopt, with nothing visited, when the transaction's connection is in
  // use elsewhere at the moment; `visit` then waits for it.
  virtual std::optional<Result<bool>> try_visit(const Visit& visit, std::size_t max) = 0;
  // As try_visit, reading where the connection is when it is not free here.
  virtual runtime::Task<Result<bool>> visit(const Visit& visit, std::size_t max) = 0;
};
using RowCursorPtr = std::unique_ptr<RowCursor>;

// ---- transactions

class WriteTransaction;

// The operations of both transaction kinds. A ReadOnly transaction is a ReadTransaction; a
// ReadWrite transaction is a WriteTransaction, which adds writes and commit.
class ReadTransaction {
 public:
  template <class T>
  using Task = runtime::Task<T>;

  virtual ~ReadTransaction();

 protected:
  // For the implementations of open and create, once the name has passed the name rule.
  static Table::Key table_key() noexcept { return Table::Key(); }

 public:

  virtual Token token() const noexcept = 0;
  // This transaction's commit id (fixed at begin).
  virtual std::uint64_t id() const noexcept = 0;

  // The table of that name; std::nullopt when there is none (not an error). A name failing
  // is_valid_table_name gives InvalidTableName.
  virtual Task<Result<std::optional<Table>>> open_table(std::string_view name) = 0;
  // open_table from a plain call where the table is known without asking: the table, or none
  // (the default) when only open_table can tell.
  virtual std::optional<Table> open_table_now(std::string_view /*name*/) { return std::nullopt; }
  // Names of all tables beginning with `prefix` (no pattern characters), ascending.
  virtual Task<Result<std::vector<std::string>>> list_tables_with_prefix(std::string_view prefix) = 0;

  virtual Task<Result<std::optional<Bytes>>> get(const Table& table, ByteView key) = 0;
  // The value only if the row exists and its commit id is at least `since`; NoCommitIdIndex on
  // a table without commit ids.
  virtual Task<Result<std::optional<Bytes>>> get_if_changed(const Table& table, ByteView key,
                                                            std::uint64_t since) = 0;
  // The rows that exist among `keys`, in no particular order; a key listed twice yields its row
  // once; with `skip_tombstones`, tombstoned rows of a collection table are left out.
  virtual Task<Result<RowStream>> get_multiple(const Table& table, std::span<const Bytes> keys,
                                               bool skip_tombstones) = 0;
  // Rows in `range` in ascending key order, at most `limit`, filtered by tombstone flag.
  virtual Task<Result<RowStream>> get_range(const Table& table, KeyRange range, RowLimit limit,
                                            TombstoneFilter tombstone) = 0;
  // As get_range, keeping only rows for which `predicate` holds; the limit counts kept rows.
  virtual Task<Result<RowStream>> get_range_filtered(const Table& table, KeyRange range, RowLimit limit,
                                                     TombstoneFilter tombstone, RowPredicate predicate) = 0;
  // get_range's rows (no limit) as a cursor its reader steps. Nothing is read before the first
  // read. The default makes each read a get_range of its own, so that every read waits for it.
  virtual Result<RowCursorPtr> range_cursor(const Table& table, KeyRange range, TombstoneFilter tombstone);
  // Every row whose commit id is at least `since`, ordered by key when `order_by_key`, else by
  // commit id (the order of rows with the same id is the backend's); NoCommitIdIndex on a table without commit ids.
  virtual Task<Result<RowStream>> get_changed(const Table& table, std::uint64_t since, bool order_by_key) = 0;
  virtual Task<Result<std::uint64_t>> count_range(const Table& table, KeyRange range,
                                                  TombstoneFilter tombstone) = 0;
  virtual Task<Result<bool>> is_empty(const Table& table) = 0;
  // Those of the named tables that exist and hold no row, in the order named (a name failing
  // is_valid_table_name gives InvalidTableName). The default asks open_table and is_empty of
  // each; a backend that can answer for all of them at once does.
  virtual Task<Result<std::vector<std::string>>> empty_tables(std::span<const std::string> names);

  // Discards the transaction (also a write transaction's writes). Always succeeds.
  virtual Task<Result<void>> rollback() = 0;

  // The table "__meta"; its absence ends the process ("The backend metadata table should
  // always exist").
  Task<Result<Table>> open_metadata_table();

  // ---- index tables (backends without index support answer ZqlIndexingUnavailable)
  // Rows whose key values lie in `span`, in index order or its reverse.
  virtual Task<Result<IndexScanStream>> index_scan(std::string_view collection, std::string_view index,
                                                   std::size_t key_count, const IndexKeySpan& span,
                                                   IndexScanDirection direction);
  // The rows of index_scan's span as a cursor read by one statement; with `documents` (the
  // collection's table) each entry comes with its document row's value, read by the same
  // statement. Nothing is read before the first fill.
  virtual Result<IndexCursorPtr> index_cursor(std::string_view collection, std::string_view index,
                                              std::size_t key_count, const IndexKeySpan& span,
                                              IndexScanDirection direction, const Table* documents);
};

// What table_entry finds: the open table, or the name as a vacant entry of the transaction.
class TableEntry {
 public:
  static TableEntry occupied(Table table) { return TableEntry(std::move(table)); }
  static TableEntry vacant(WriteTransaction& txn, std::string name) { return TableEntry(txn, std::move(name)); }

  bool is_occupied() const noexcept { return table_.has_value(); }
  const std::optional<Table>& table() const noexcept { return table_; }
  const std::string& vacant_name() const noexcept { return name_; }

  // The open table, or a new plain table (no commit-id index) under the vacant name.
  runtime::Task<Result<Table>> or_create();
  // The open table, or a new collection table under the vacant name.
  runtime::Task<Result<Table>> create_collection_or_open();

 private:
  explicit TableEntry(Table t) : table_(std::move(t)) {}
  TableEntry(WriteTransaction& txn, std::string name) : txn_(&txn), name_(std::move(name)) {}
  std::optional<Table> table_;
  WriteTransaction* txn_ = nullptr;
  std::string name_;
};

class WriteTransaction : public ReadTransaction {
 public:
  // Creates a plain (or, with the flag, commit-id indexed) table. TableExists if the name is
  // taken, InvalidTableName for a refused name.
  virtual Task<Result<Table>> create_table(std::string_view name, bool commit_id_indexed) = 0;
  virtual Task<Result<Table>> create_collection_table(std::string_view name) = 0;
  // Removes the table and its rows; TableNotFound when there is none.
  virtual Task<Result<void>> delete_table(std::string_view name) = 0;
  // Gives a plain table commit ids, stamping existing rows with this transaction's id; a table
  // that already has them is returned unchanged.
  virtual Task<Result<Table>> add_commit_id_index(const Table& table) = 0;

  // Inserts or replaces the row, stamping this transaction's commit id where the flavour keeps
  // one; the tombstone flag is stored only in collection tables.
  virtual Task<Result<void>> put(const Table& table, ByteView key, ByteView value, bool tombstone) = 0;
  // As put for every entry; an empty list writes nothing; more than max_batch_size entries
  // fail with BatchSizeExceeded and write nothing.
  virtual Task<Result<void>> put_batch(const Table& table, std::span<const PutEntry> entries) = 0;
  // True when a row was deleted.
  virtual Task<Result<bool>> del_key(const Table& table, ByteView key) = 0;
  // Deletes the rows that exist, returning their keys; more than max_batch_size keys fail with
  // BatchSizeExceeded { actual: number of keys, max } and delete nothing.
  virtual Task<Result<std::vector<Bytes>>> del_key_batch(const Table& table, std::span<const Bytes> keys) = 0;
  virtual Task<Result<ByteSet>> del_key_batch_hashed(const Table& table, std::span<const Bytes> keys) = 0;
  // Deletes the rows in range (with the tombstone filter); with a limit only the first `limit`
  // rows in key order. Returns how many rows went.
  virtual Task<Result<std::uint64_t>> del_range(const Table& table, KeyRange range, RowLimit limit,
                                                TombstoneFilter tombstone) = 0;
  // Deletes every row; returns how many.
  virtual Task<Result<std::uint64_t>> clear(const Table& table) = 0;

  // Makes every write visible to later transactions (and durable as far as the backend's
  // durability setting goes).
  virtual Task<Result<void>> commit() = 0;
  // The same commit run in place, without a task, when it has nothing to wait for: none when
  // commit() would wait (or by default), with the transaction as it was.
  virtual std::optional<Result<void>> try_commit_now() { return std::nullopt; }

  // open_table, a missing table becoming a vacant entry that remembers the name. The entry
  // refers to this transaction.
  Task<Result<TableEntry>> table_entry(std::string_view name);

  // ---- index tables (backends without index support answer ZqlIndexingUnavailable)
  virtual Task<Result<void>> ensure_index(std::string_view collection, std::string_view index, std::size_t key_count);
  virtual Task<Result<void>> drop_index(std::string_view collection, std::string_view index);
  virtual Task<Result<void>> upsert_posting(std::string_view collection, std::string_view index, ByteView doc_id,
                                            std::span<const IndexKeyValue> keys);
  virtual Task<Result<void>> delete_posting(std::string_view collection, std::string_view index, ByteView doc_id);
  virtual Task<Result<void>> upsert_postings_batch(std::string_view collection, std::string_view index,
                                                   std::span<const IndexPostingBatchEntry> entries);
  virtual Task<Result<void>> delete_postings_batch(std::string_view collection, std::span<const std::string> indexes,
                                                   std::span<const Bytes> doc_ids);
};

// Transaction<Token::ReadOnly> is a ReadTransaction, Transaction<Token::ReadWrite> a
// WriteTransaction.
template <Token K>
using Transaction = std::conditional_t<K == Token::ReadWrite, WriteTransaction, ReadTransaction>;

// A backend: a shared handle (std::shared_ptr<Backend>) to one store; every transaction opened
// from it sees that store. Transactions may outlive the handle they came from.
//
// Each backend type also offers, as static members (see builder.h for the concept):
//   static Task<Result<bool>> exists(const std::filesystem::path& dir);
//   static Task<Result<void>> delete_(const std::filesystem::path& dir);  // BackendInUse while open
class Backend {
 public:
  template <class T>
  using Task = runtime::Task<T>;

  virtual ~Backend();

  // A read transaction on one consistent state of the store (SQLite: bounded by the begin
  // time-out, BeginTransactionTimeout).
  virtual Task<Result<std::unique_ptr<ReadTransaction>>> read_transaction() = 0;
  // The same read begun in place when nothing has to be waited for, without a task: none when
  // read_transaction() would wait (for a permit or a connection, say), or by default.
  virtual std::optional<Result<std::unique_ptr<ReadTransaction>>> try_read_transaction_now() { return std::nullopt; }
  // A read for work nobody waits on (the opening's catch-up scans, collectors, maintenance
  // looks). A backend may let such readers take turns on one connection (SQLite does, so that a
  // burst of them at an opening opens one connection); by default it is an ordinary read. A
  // reader must not wait for another background reader while its transaction is open.
  virtual Task<Result<std::unique_ptr<ReadTransaction>>> background_read_transaction() { return read_transaction(); }
  // The write transaction; the whole start, including the wait for the store's write lock, is
  // bounded by the backend's begin time-out (BeginTransactionTimeout).
  virtual Task<Result<std::unique_ptr<WriteTransaction>>> write_transaction() = 0;
  // As write_transaction, waiting without a time-out.
  virtual Task<Result<std::unique_ptr<WriteTransaction>>> write_transaction_no_timeout() = 0;
  // The same write begun in place when nothing has to be waited for but the store's own busy
  // database, without a task: none when write_transaction_no_timeout() would wait for more, or
  // by default.
  virtual std::optional<Result<std::unique_ptr<WriteTransaction>>> try_write_transaction_no_timeout_now() {
    return std::nullopt;
  }
  // The largest number of entries or keys one put_batch / del_key_batch /
  // del_key_batch_hashed accepts (read at each call).
  virtual std::uint64_t max_batch_size() const = 0;
};

}  // namespace zelto::store_backend
