/*
 * Keeps a store's tables in memory as shared snapshots, with any number of readers beside one
 * writer at a time. A read transaction takes the current table map and counter under the mutex,
 * then reads from that map without the lock. A write transaction first takes the single writer
 * permit, copies the map's pointers, and copies a table when it first changes it. Commit swaps the
 * new map in and sets the counter to the transaction's id under one lock; rollback drops the map.
 * Both kinds of transaction answer reads through the same static functions, over the snapshot or
 * the private map.
 */
#include "backend_in_memory/backend.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend_in_memory/persistent_map.h"
#include "logging/panic.h"
#include "runtime/semaphore.h"

namespace zelto::backend_in_memory {

using store_backend::BackendError;
using store_backend::Bytes;
using store_backend::ByteSet;
using store_backend::ByteView;
using store_backend::compare_keys;
using store_backend::KeyRange;
using store_backend::PutEntry;
using store_backend::Row;
using store_backend::RowLimit;
using store_backend::RowPredicate;
using store_backend::RowStream;
using store_backend::Table;
using store_backend::TombstoneFilter;
template <class T>
using Result = store_backend::Result<T>;
template <class T>
using Task = runtime::Task<T>;

namespace detail {

// Rows are sorted with compare_keys, the same function that tests the end of a range, so a scan
// may stop at the first key that reaches the end. The mixed overloads compare a stored key with a
// view, so a lookup need not build a Bytes.
struct KeyLess {
  using is_transparent = void;
  bool operator()(const Bytes& a, const Bytes& b) const noexcept { return compare_keys(a, b) < 0; }
  bool operator()(const Bytes& a, ByteView b) const noexcept { return compare_keys(a, b) < 0; }
  bool operator()(ByteView a, const Bytes& b) const noexcept { return compare_keys(a, b) < 0; }
};

struct RowEntry {
  // Shared so that the nodes a change copies copy no value bytes.
  std::shared_ptr<const Bytes> value;
  // Id of the write transaction that last wrote the row or added the index; 0 while the table has
  // no commit-id index.
  std::uint64_t commit_id = 0;
  // Can be true only in a collection table, because write_row drops the flag elsewhere.
  bool tombstone = false;
};

using RowMap = PersistentMap<Bytes, RowEntry, KeyLess>;
using ChangeSet = PersistentMap<std::pair<std::uint64_t, Bytes>, bool, std::less<>>;

// One table. Copying it is constant time: the maps share their nodes.
struct TableInner {
  // While this is set, `changes` holds exactly one pair per row, with the commit id stored in that
  // row. Code that alters one of the two maps must alter the other.
  bool commit_id_indexed = false;
  // Implies commit_id_indexed, which create turns on for every collection.
  bool collection = false;
  RowMap rows;
  // (commit id, key) of every row of a commit-id indexed table, for scans by commit id.
  ChangeSet changes;
};

using TableMap = std::map<std::string, std::shared_ptr<const TableInner>, std::less<>>;

// Shared by a backend, its clones and its unfinished write transactions. A published table map is
// not modified again; a commit replaces the pointer, so readers of the old map are not disturbed.
struct StoreState {
  std::mutex mu;  // held only to read or swap `tables` and `counter`
  std::shared_ptr<const TableMap> tables;
  std::uint64_t counter = 1;  // the last committed write transaction's id (1 when none)
  // One permit, held from before a write transaction reads its base map until it ends. With two
  // writers on the same base, the later commit would discard the tables of the earlier one.
  runtime::Semaphore writer{1};
};

}  // namespace detail

namespace {

using detail::RowMap;
using detail::TableInner;
using detail::TableMap;

// The most rows that one fill puts into an empty output vector.
constexpr std::size_t kBatchRows = 64;
// A long scan gives the runtime's other tasks a turn every this many batches.
constexpr unsigned kBatchesPerYield = 16;

void check_commit_id(std::uint64_t id) {
  // The largest id that passes is 2^63 - 1. Ids are checked where they are stored in rows, so a
  // table without the index does not get here.
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    panic("commit ID shouldn't be too large to fit in an i64");
  }
}

// The flags in a handle are those of this moment. The operations below read the flags from
// TableInner instead, so a handle made before add_commit_id_index still works with the index.
Table handle_of(Table::Key key, const std::string& name, const TableInner& t) {
  return Table(key, name, t.commit_id_indexed, t.collection);
}

// Handles are resolved by name on each call: after a delete the old handle gives table_not_found,
// or reaches the new table if the name was created again. The pointer is borrowed from the map, so
// look the table up again after mutable_table, which may put a copy in its place.
Result<const TableInner*> find_table(const TableMap& map, const Table& table) {
  auto it = map.find(table.name());
  if (it == map.end()) return std::unexpected(BackendError::table_not_found());
  return it->second.get();
}

// Without a filter, or outside collections, every row passes. Otherwise filter false keeps the
// live rows and filter true keeps the tombstones. RangeSource::fill applies the same rule to its
// own fields, so change both together.
bool passes(const TableInner& t, const detail::RowEntry& e, TombstoneFilter filter) {
  return !filter || !t.collection || e.tombstone == *filter;
}

Bytes copy_of(ByteView v) { return Bytes(v.begin(), v.end()); }

// Ascending rows of one state of a table inside a range; the stream keeps that state alive.
class RangeSource final : public store_backend::StreamSource<Row> {
 public:
  // Copying the row map is constant time and fixes the state that the stream shows, even if the
  // write transaction that opened it goes on writing. An absent limit becomes the largest 64-bit
  // number; a limit of 0 gives no rows.
  RangeSource(const TableInner& table, const KeyRange& range, RowLimit limit, TombstoneFilter filter,
              RowPredicate predicate)
      : rows_(table.rows),
        cursor_(range.from ? rows_.lower_bound(*range.from) : rows_.begin()),
        collection_(table.collection),
        filter_(filter),
        predicate_(std::move(predicate)),
        remaining_(limit ? *limit : std::numeric_limits<std::uint64_t>::max()) {
    // The end is compared on every later fill, so the stream owns a copy of it. The start is used
    // once, to place the cursor.
    if (range.until) until_ = copy_of(*range.until);
  }

  // Returns false when no row was added, which signals the end only if `out` arrives empty.
  // Rejected rows count neither towards the batch nor towards the limit, so one call may walk far
  // more than 64 entries, and a selective filter cannot produce an empty batch before the end.
  Task<std::expected<bool, BackendError>> fill(std::vector<Row>& out) override {
    // The counter is raised before the test, so the first 15 calls run straight through and the
    // 16th goes through the executor's queue.
    if (++batches_ % kBatchesPerYield == 0) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    // The cursor also advances after the row that fills the batch, so the next call repeats
    // nothing. With a limit of 100 and enough rows, the calls give 64 rows, then 36, then false.
    for (; cursor_.valid() && remaining_ > 0 && out.size() < kBatchRows; cursor_.next()) {
      const auto& key = cursor_.key();
      // The end is exclusive. The cursor stays on this key, and a remaining count of 0 makes every
      // later call stop before looking at it again.
      if (until_ && compare_keys(key, *until_) >= 0) {
        remaining_ = 0;
        break;
      }
      const auto& entry = cursor_.value();
      if (filter_ && collection_ && entry.tombstone != *filter_) continue;
      // Runs on the stored bytes, after the cheaper tombstone test; key and value are copied only
      // for rows that pass. An empty predicate accepts all rows.
      if (predicate_ && !predicate_(key, *entry.value)) continue;
      out.push_back(Row{key, *entry.value});
      --remaining_;
    }
    co_return !out.empty();
  }

 private:
  // Must be declared before cursor_, which the constructor builds from this copy and not from the
  // table's own map.
  RowMap rows_;
  RowMap::Cursor cursor_;
  std::optional<Bytes> until_;
  bool collection_;
  TombstoneFilter filter_;
  RowPredicate predicate_;
  std::uint64_t remaining_;
  unsigned batches_ = 0;
};

// The read operations over one table map (a read snapshot, or a write transaction's own map).
// Streams hold the table they read.
struct Reader {
  static Result<std::optional<Table>> open_table(Table::Key key, const TableMap& map, std::string_view name) {
    // A malformed name is an error, while a valid name without a table is a success with an empty
    // optional.
    if (!store_backend::is_valid_table_name(name)) return std::unexpected(BackendError::invalid_table_name());
    auto it = map.find(name);
    if (it == map.end()) return std::optional<Table>();
    return std::optional<Table>(handle_of(key, it->first, *it->second));
  }

  static std::vector<std::string> list_tables_with_prefix(const TableMap& map, std::string_view prefix) {
    std::vector<std::string> out;
    // Names are sorted, so the matches form one run that begins at the lower bound. For prefix
    // "ab" among "aa", "ab", "abc" and "b", the loop starts at "ab" and stops at "b". An empty
    // prefix lists every table.
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix); ++it) {
      out.push_back(it->first);
    }
    return out;
  }

  static Result<std::optional<Bytes>> get(const TableMap& map, const Table& table, ByteView key) {
    auto t = find_table(map, table);
    if (!t) return std::unexpected(std::move(t.error()));
    auto* e = (*t)->rows.find(key);
    if (!e) return std::optional<Bytes>();
    // Tombstones are returned like other rows, with their value; only a missing key gives an empty
    // optional.
    return std::optional<Bytes>(*e->value);
  }

  static Result<std::optional<Bytes>> get_if_changed(const TableMap& map, const Table& table, ByteView key,
                                                     std::uint64_t since) {
    auto t = find_table(map, table);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!(*t)->commit_id_indexed) return std::unexpected(BackendError::no_commit_id_index());
    auto* e = (*t)->rows.find(key);
    // `since` is inclusive: a row written by commit 7 is returned for 7 and not for 8. A missing
    // row and an unchanged one look the same to the caller.
    if (!e || e->commit_id < since) return std::optional<Bytes>();
    return std::optional<Bytes>(*e->value);
  }

  static Result<RowStream> get_multiple(const TableMap& map, const Table& table, std::span<const Bytes> keys,
                                        bool skip_tombstones) {
    auto t = find_table(map, table);
    if (!t) return std::unexpected(std::move(t.error()));
    const TableInner& inner = **t;
    std::vector<Row> rows;
    std::set<ByteView, KeyViewLess> seen;
    for (const auto& k : keys) {
      // The views point into the caller's keys, which outlive this set. A repeated key gives one
      // row, at its first position; the result follows the order of `keys`, not key order.
      if (!seen.insert(ByteView(k)).second) continue;
      auto* e = inner.rows.find(ByteView(k));
      if (!e) continue;
      if (skip_tombstones && inner.collection && e->tombstone) continue;
      rows.push_back(Row{k, *e->value});
    }
    return RowStream::from_values(std::move(rows));
  }

  // Reads no rows yet. They are fetched as the stream is pulled, but from the table as it is now,
  // so later writes of the same transaction do not appear in it.
  static Result<RowStream> get_range(const TableMap& map, const Table& table, const KeyRange& range, RowLimit limit,
                                     TombstoneFilter filter, RowPredicate predicate) {
    auto it = map.find(table.name());
    if (it == map.end()) return std::unexpected(BackendError::table_not_found());
    return RowStream(std::make_unique<RangeSource>(*it->second, range, limit, filter, std::move(predicate)));
  }

  // Gathers the rows last written by commit `since` or later. Key order costs a walk over the
  // whole table, while commit order visits only the matching part of the index. Deleted rows are
  // not reported, since erase_row removes their pair too; tombstones in a collection are.
  static Result<RowStream> get_changed(const TableMap& map, const Table& table, std::uint64_t since,
                                       bool order_by_key) {
    auto t = find_table(map, table);
    if (!t) return std::unexpected(std::move(t.error()));
    const TableInner& inner = **t;
    if (!inner.commit_id_indexed) return std::unexpected(BackendError::no_commit_id_index());
    std::vector<Row> rows;
    if (order_by_key) {
      for (auto c = inner.rows.begin(); c.valid(); c.next()) {
        if (c.value().commit_id >= since) rows.push_back(Row{c.key(), *c.value().value});
      }
    } else {
      // g++ 12 at -O3 reads the comparison of the empty key below with the stored keys as a memcmp of
      // 2^63 bytes or more (-Wstringop-overread): a false alarm, the length compared is the shorter key's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
      // The empty key sorts before all others, so the search lands on the first pair of commit
      // `since` or later. With (4, b), (5, a) and (7, c), since 5 starts at (5, a).
      for (auto c = inner.changes.lower_bound(std::pair<std::uint64_t, Bytes>(since, Bytes{})); c.valid(); c.next()) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        const Bytes& key = c.key().second;
        // The lookup is dereferenced without a test, which relies on every pair in `changes`
        // having its row.
        rows.push_back(Row{key, *inner.rows.find(key)->value});
      }
    }
    return RowStream::from_values(std::move(rows));
  }

  static Result<std::uint64_t> count_range(const TableMap& map, const Table& table, const KeyRange& range,
                                           TombstoneFilter filter) {
    auto t = find_table(map, table);
    if (!t) return std::unexpected(std::move(t.error()));
    const TableInner& inner = **t;
    std::uint64_t n = 0;
    for_each_in_range(inner, range, [&](const Bytes&, const detail::RowEntry& e) {
      if (passes(inner, e, filter)) ++n;
      // Returning true keeps the walk going to the end of the range, so the cost grows with the
      // rows in the range and not with the result.
      return true;
    });
    return n;
  }

  static Result<bool> is_empty(const TableMap& map, const Table& table) {
    auto t = find_table(map, table);
    if (!t) return std::unexpected(std::move(t.error()));
    return (*t)->rows.empty();
  }

  // Calls f(key, entry) for the rows of `range` in key order while it returns true.
  template <class F>
  static void for_each_in_range(const TableInner& t, const KeyRange& range, F&& f) {
    // The cursor runs over the table itself, not over a copy, so the callbacks only count or
    // collect; del_range erases after the walk has ended.
    for (auto c = range.from ? t.rows.lower_bound(*range.from) : t.rows.begin(); c.valid(); c.next()) {
      if (range.until && compare_keys(c.key(), *range.until) >= 0) return;
      if (!f(c.key(), c.value())) return;
    }
  }

  // Compares the bytes viewed, not their addresses, so equal keys held in different places count
  // as duplicates.
  struct KeyViewLess {
    bool operator()(ByteView a, ByteView b) const noexcept { return compare_keys(a, b) < 0; }
  };
};

// All reads use the one map taken at the start, so commits made meanwhile stay invisible. The id
// is that of the last commit contained in that map. After rollback every read returns send_error.
class ReadTxn final : public store_backend::ReadTransaction {
 public:
  ReadTxn(std::shared_ptr<const TableMap> snapshot, std::uint64_t id) : snap_(std::move(snapshot)), id_(id) {}

  store_backend::Token token() const noexcept override { return store_backend::Token::ReadOnly; }
  std::uint64_t id() const noexcept override { return id_; }

  Task<Result<std::optional<Table>>> open_table(std::string_view name) override {
    if (!snap_) co_return std::unexpected(BackendError::send_error());
    co_return Reader::open_table(table_key(), *snap_, name);
  }
  Task<Result<std::vector<std::string>>> list_tables_with_prefix(std::string_view prefix) override {
    if (!snap_) co_return std::unexpected(BackendError::send_error());
    co_return Reader::list_tables_with_prefix(*snap_, prefix);
  }
  Task<Result<std::optional<Bytes>>> get(const Table& table, ByteView key) override {
    if (!snap_) co_return std::unexpected(BackendError::send_error());
    co_return Reader::get(*snap_, table, key);
  }
  Task<Result<std::optional<Bytes>>> get_if_changed(const Table& table, ByteView key, std::uint64_t since) override {
    if (!snap_) co_return std::unexpected(BackendError::send_error());
    co_return Reader::get_if_changed(*snap_, table, key, since);
  }
  Task<Result<RowStream>> get_multiple(const Table& table, std::span<const Bytes> keys, bool skip) override {
    if (!snap_) co_return std::unexpected(BackendError::send_error());
    co_return Reader::get_multiple(*snap_, table, keys, skip);
  }
  Task<Result<RowStream>> get_range(const Table& table, KeyRange range, RowLimit limit,
                                    TombstoneFilter filter) override {
    if (!snap_) co_return std::unexpected(BackendError::send_error());
    co_return Reader::get_range(*snap_, table, range, limit, filter, nullptr);
  }
  Task<Result<RowStream>> get_range_filtered(const Table& table, KeyRange range, RowLimit limit,
                                             TombstoneFilter filter, RowPredicate predicate) override {
    if (!snap_) co_return std::unexpected(BackendError::send_error());
    co_return Reader::get_range(*snap_, table, range, limit, filter, std::move(predicate));
  }
  Task<Result<RowStream>> get_changed(const Table& table, std::uint64_t since, bool order_by_key) override {
    if (!snap_) co_return std::unexpected(BackendError::send_error());
    co_return Reader::get_changed(*snap_, table, since, order_by_key);
  }
  Task<Result<std::uint64_t>> count_range(const Table& table, KeyRange range, TombstoneFilter filter) override {
    if (!snap_) co_return std::unexpected(BackendError::send_error());
    co_return Reader::count_range(*snap_, table, range, filter);
  }
  Task<Result<bool>> is_empty(const Table& table) override {
    if (!snap_) co_return std::unexpected(BackendError::send_error());
    co_return Reader::is_empty(*snap_, table);
  }
  Task<Result<void>> rollback() override {
    // Gives up only this reference. Streams already handed out keep working, because they own
    // their rows or a copy of the row map.
    snap_.reset();
    co_return Result<void>();
  }

 private:
  std::shared_ptr<const TableMap> snap_;  // null once rolled back
  std::uint64_t id_;
};

// Its reads see its own uncommitted writes, and nobody else does until commit. Every row it writes
// to an indexed table carries the same id. Once it has ended, all operations except rollback
// return send_error.
class WriteTxn final : public store_backend::WriteTransaction {
 public:
  WriteTxn(std::shared_ptr<detail::StoreState> store, runtime::Permit permit, const TableMap& base, std::uint64_t id)
      : store_(std::move(store)), permit_(std::move(permit)), map_(base), id_(id) {}

  store_backend::Token token() const noexcept override { return store_backend::Token::ReadWrite; }
  std::uint64_t id() const noexcept override { return id_; }

  // ---- reads (of this transaction's own state)
  Task<Result<std::optional<Table>>> open_table(std::string_view name) override {
    if (!live()) co_return finished();
    co_return Reader::open_table(table_key(), map_, name);
  }
  Task<Result<std::vector<std::string>>> list_tables_with_prefix(std::string_view prefix) override {
    if (!live()) co_return finished();
    co_return Reader::list_tables_with_prefix(map_, prefix);
  }
  Task<Result<std::optional<Bytes>>> get(const Table& table, ByteView key) override {
    if (!live()) co_return finished();
    co_return Reader::get(map_, table, key);
  }
  Task<Result<std::optional<Bytes>>> get_if_changed(const Table& table, ByteView key, std::uint64_t since) override {
    if (!live()) co_return finished();
    co_return Reader::get_if_changed(map_, table, key, since);
  }
  Task<Result<RowStream>> get_multiple(const Table& table, std::span<const Bytes> keys, bool skip) override {
    if (!live()) co_return finished();
    co_return Reader::get_multiple(map_, table, keys, skip);
  }
  Task<Result<RowStream>> get_range(const Table& table, KeyRange range, RowLimit limit,
                                    TombstoneFilter filter) override {
    if (!live()) co_return finished();
    co_return Reader::get_range(map_, table, range, limit, filter, nullptr);
  }
  Task<Result<RowStream>> get_range_filtered(const Table& table, KeyRange range, RowLimit limit,
                                             TombstoneFilter filter, RowPredicate predicate) override {
    if (!live()) co_return finished();
    co_return Reader::get_range(map_, table, range, limit, filter, std::move(predicate));
  }
  Task<Result<RowStream>> get_changed(const Table& table, std::uint64_t since, bool order_by_key) override {
    if (!live()) co_return finished();
    co_return Reader::get_changed(map_, table, since, order_by_key);
  }
  Task<Result<std::uint64_t>> count_range(const Table& table, KeyRange range, TombstoneFilter filter) override {
    if (!live()) co_return finished();
    co_return Reader::count_range(map_, table, range, filter);
  }
  Task<Result<bool>> is_empty(const Table& table) override {
    if (!live()) co_return finished();
    co_return Reader::is_empty(map_, table);
  }

  // ---- table management
  Task<Result<Table>> create_table(std::string_view name, bool commit_id_indexed) override {
    co_return create(name, commit_id_indexed, false);
  }
  Task<Result<Table>> create_collection_table(std::string_view name) override { co_return create(name, true, true); }

  Task<Result<void>> delete_table(std::string_view name) override {
    if (!live()) co_return finished();
    auto it = map_.find(name);
    if (it == map_.end()) co_return std::unexpected(BackendError::table_not_found());
    // Has to run before the map entry is erased, because it->first lives in that entry. Snapshots
    // that share the table still have it.
    owned_.erase(it->first);
    map_.erase(it);
    co_return Result<void>();
  }

  Task<Result<Table>> add_commit_id_index(const Table& table) override {
    if (!live()) co_return finished();
    auto t = mutable_table(table);
    if (!t) co_return std::unexpected(std::move(t.error()));
    TableInner& inner = **t;
    // A table that already has the index keeps the commit ids of its rows.
    if (!inner.commit_id_indexed) {
      if (id_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        panic("commit ID should fit into an i64");
      }
      inner.commit_id_indexed = true;
      // Each row gets this transaction's id, as if it had been written now, so get_changed returns
      // all of them for any `since` up to id_. The new entries share the value pointers and copy
      // no value bytes.
      RowMap stamped;
      for (auto c = inner.rows.begin(); c.valid(); c.next()) {
        auto entry = c.value();
        entry.commit_id = id_;
        stamped.insert_or_assign(c.key(), std::move(entry));
        inner.changes.insert_or_assign({id_, c.key()}, true);
      }
      inner.rows = std::move(stamped);
    }
    co_return handle_of(table_key(), table.name(), inner);
  }

  // ---- writes
  Task<Result<void>> put(const Table& table, ByteView key, ByteView value, bool tombstone) override {
    if (!live()) co_return finished();
    auto t = mutable_table(table);
    if (!t) co_return std::unexpected(std::move(t.error()));
    write_row(**t, key, std::make_shared<const Bytes>(copy_of(value)), tombstone);
    co_return Result<void>();
  }

  Task<Result<void>> put_batch(const Table& table, std::span<const PutEntry> entries) override {
    if (!live()) co_return finished();
    // An empty batch succeeds before the table is looked up, even if there is no such table. The
    // size test comes before any write, so a batch that is too large changes nothing.
    if (entries.empty()) co_return Result<void>();
    if (entries.size() > Backend::kMaxBatchSize) {
      co_return std::unexpected(BackendError::batch_size_exceeded(entries.size(), Backend::kMaxBatchSize));
    }
    auto t = mutable_table(table);
    if (!t) co_return std::unexpected(std::move(t.error()));
    // Entries are applied in order, so the last one wins when a key is repeated.
    for (const auto& e : entries) write_row(**t, e.key, std::make_shared<const Bytes>(e.value), e.tombstone);
    co_return Result<void>();
  }

  Task<Result<bool>> del_key(const Table& table, ByteView key) override {
    if (!live()) co_return finished();
    auto t = mutable_table(table);
    if (!t) co_return std::unexpected(std::move(t.error()));
    co_return erase_row(**t, key);
  }

  Task<Result<std::vector<Bytes>>> del_key_batch(const Table& table, std::span<const Bytes> keys) override {
    if (!live()) co_return finished();
    co_return delete_keys(table, keys);
  }

  Task<Result<ByteSet>> del_key_batch_hashed(const Table& table, std::span<const Bytes> keys) override {
    if (!live()) co_return finished();
    auto r = delete_keys(table, keys);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return ByteSet(std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
  }

  Task<Result<std::uint64_t>> del_range(const Table& table, KeyRange range, RowLimit limit,
                                        TombstoneFilter filter) override {
    if (!live()) co_return finished();
    auto r = find_table(map_, table);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The keys are copied out because they must outlive the rows they came from, and because
    // mutable_table may replace the table that `r` points to.
    std::vector<Bytes> doomed;
    std::uint64_t max = limit ? *limit : std::numeric_limits<std::uint64_t>::max();
    Reader::for_each_in_range(**r, range, [&](const Bytes& key, const detail::RowEntry& e) {
      // Covers a limit of 0, where not even the first row may be taken. The test at the end stops
      // the walk as soon as the limit is reached.
      if (doomed.size() >= max) return false;
      if (passes(**r, e, filter)) doomed.push_back(key);
      return doomed.size() < max;
    });
    // Leaving here spares the table its private copy when nothing matches.
    if (doomed.empty()) co_return std::uint64_t{0};
    auto t = mutable_table(table);
    if (!t) co_return std::unexpected(std::move(t.error()));
    for (const auto& k : doomed) erase_row(**t, k);
    co_return static_cast<std::uint64_t>(doomed.size());
  }

  Task<Result<std::uint64_t>> clear(const Table& table) override {
    if (!live()) co_return finished();
    auto t = mutable_table(table);
    if (!t) co_return std::unexpected(std::move(t.error()));
    // The count has to be taken before the rows are cleared.
    auto n = static_cast<std::uint64_t>((*t)->rows.size());
    (*t)->rows.clear();
    (*t)->changes.clear();
    co_return n;
  }

  Task<Result<void>> commit() override {
    if (!live()) co_return finished();
    // The new map is built outside the lock, which then covers only two assignments. These belong
    // together: a reader between them would pair the new tables with the old id.
    auto published = std::make_shared<const TableMap>(std::move(map_));
    {
      std::lock_guard lk(store_->mu);
      store_->tables = std::move(published);
      store_->counter = id_;
    }
    // Comes after the swap, since it releases the permit and the next writer must start from the
    // tables just published. It also clears store_, so no later call can change tables that
    // readers now share.
    end();
    co_return Result<void>();
  }

  Task<Result<void>> rollback() override {
    // The store's counter is left alone, so the id is used again: with counter 5, a transaction
    // with id 6 that rolls back is followed by another with id 6.
    end();
    co_return Result<void>();
  }

 private:
  bool live() const noexcept { return store_ != nullptr; }
  static std::unexpected<BackendError> finished() { return std::unexpected(BackendError::send_error()); }
  void end() {
    map_.clear();
    owned_.clear();
    permit_.release();
    store_.reset();
  }

  // The table, copied first unless this transaction already owns a private copy.
  Result<TableInner*> mutable_table(const Table& table) {
    auto it = map_.find(table.name());
    if (it == map_.end()) return std::unexpected(BackendError::table_not_found());
    if (!owned_.contains(it->first)) {
      // Snapshots share the old table by pointer, so writing to it in place would show in them.
      // The copy is created as a non-const object, which is what makes the const_cast below legal
      // although the map holds pointers to const.
      it->second = std::make_shared<TableInner>(*it->second);
      owned_.insert(it->first);
    }
    // Private to this transaction: streams hold copies of its maps, not the table itself.
    return const_cast<TableInner*>(it->second.get());
  }

  Result<Table> create(std::string_view name, bool commit_id_indexed, bool collection) {
    if (!live()) return finished();
    if (!store_backend::is_valid_table_name(name)) return std::unexpected(BackendError::invalid_table_name());
    if (map_.contains(name)) return std::unexpected(BackendError::table_exists());
    auto t = std::make_shared<TableInner>();
    t->commit_id_indexed = commit_id_indexed || collection;
    t->collection = collection;
    auto [it, _] = map_.emplace(std::string(name), std::move(t));
    // A new table is private from the start, so its first write makes no copy.
    owned_.insert(it->first);
    return handle_of(table_key(), it->first, *it->second);
  }

  void write_row(TableInner& t, ByteView key, std::shared_ptr<const Bytes> value, bool tombstone) {
    Bytes k = copy_of(key);
    if (t.commit_id_indexed) {
      check_commit_id(id_);
      // The old pair contains the old commit id, so it must be removed while the old row can still
      // be read. Otherwise a row written by commit 5 and again by 7 would be listed under both.
      if (auto* old = t.rows.find(key)) t.changes.erase(std::pair<std::uint64_t, Bytes>(old->commit_id, k));
      t.changes.insert_or_assign({id_, k}, true);
    }
    // Moves k away, so it must stay after the index update that uses it. Tables without the index
    // store id 0.
    t.rows.insert_or_assign(std::move(k), detail::RowEntry{std::move(value), t.commit_id_indexed ? id_ : 0,
                                                           t.collection && tombstone});
  }

  // True when a row was there.
  static bool erase_row(TableInner& t, ByteView key) {
    auto* old = t.rows.find(key);
    if (!old) return false;
    // `old` points into the row map, so its commit id is read before the row is erased.
    if (t.commit_id_indexed) t.changes.erase(std::pair<std::uint64_t, Bytes>(old->commit_id, copy_of(key)));
    t.rows.erase(key);
    return true;
  }

  Result<std::vector<Bytes>> delete_keys(const Table& table, std::span<const Bytes> keys) {
    if (keys.empty()) return std::vector<Bytes>();
    if (keys.size() > Backend::kMaxBatchSize) {
      return std::unexpected(BackendError::batch_size_exceeded(keys.size(), Backend::kMaxBatchSize));
    }
    auto r = find_table(map_, table);
    if (!r) return std::unexpected(std::move(r.error()));
    // If no key has a row, the table is not copied and the result is an empty list.
    bool any = std::any_of(keys.begin(), keys.end(), [&](const Bytes& k) { return (*r)->rows.contains(ByteView(k)); });
    std::vector<Bytes> deleted;
    if (!any) return deleted;
    auto t = mutable_table(table);
    if (!t) return std::unexpected(std::move(t.error()));
    for (const auto& k : keys) {
      // Reports only keys that had a row. A key given twice is listed once, because the second
      // erase finds nothing.
      if (erase_row(**t, k)) deleted.push_back(k);
    }
    return deleted;
  }

  std::shared_ptr<detail::StoreState> store_;  // null once committed or rolled back
  runtime::Permit permit_;
  // Points to the base's tables until they are changed, then to this transaction's own copies.
  TableMap map_;
  std::set<std::string, std::less<>> owned_;  // tables copied by (and private to) this transaction
  // One more than the counter at the start; it becomes the counter on commit.
  std::uint64_t id_;
};

}  // namespace

// ---------------------------------------------------------------- Backend

Backend::Backend() : state_(std::make_shared<detail::StoreState>()) {
  // A new store already holds the metadata table, without a commit-id index. The counter starts at
  // 1, so the first write transaction has id 2.
  auto tables = std::make_shared<TableMap>();
  tables->emplace(std::string(store_backend::kMetadataTableName), std::make_shared<const TableInner>());
  state_->tables = std::move(tables);
}

// The clone shares the state and copies no tables: commits through one are seen by later
// transactions of the other, and both compete for the same writer permit.
std::shared_ptr<Backend> Backend::clone() const { return std::shared_ptr<Backend>(new Backend(state_)); }

Backend::Builder Backend::builder(std::filesystem::path, service_registry::ServiceRegistry) { return Builder(); }

Backend::Builder Backend::Builder::with_callback(Callback callback) && {
  callback_ = std::move(callback);
  return std::move(*this);
}
Backend::Builder Backend::Builder::with_relaxed_durability_watch(runtime::watch::Receiver<bool>) && {
  return std::move(*this);
}
Backend::Builder Backend::Builder::rebuildable() && { return std::move(*this); }

runtime::Task<store_backend::Result<std::shared_ptr<Backend>>> Backend::Builder::build() && {
  // Each build makes a separate store with its own tables; only clone shares them.
  co_return std::make_shared<Backend>();
}

// Tables live only in memory, so no path ever holds a store, and delete_ succeeds with nothing to
// do.
runtime::Task<bool> Backend::exists(std::filesystem::path) { co_return false; }

runtime::Task<store_backend::Result<void>> Backend::delete_(std::filesystem::path) {
  co_return store_backend::Result<void>();
}

runtime::Task<store_backend::Result<std::unique_ptr<store_backend::ReadTransaction>>> Backend::read_transaction() {
  std::shared_ptr<const TableMap> snap;
  std::uint64_t id;
  {
    // Both values are read under one lock so that the id matches the tables. The shared pointer
    // then keeps the snapshot alive through later commits.
    std::lock_guard lk(state_->mu);
    snap = state_->tables;
    id = state_->counter;
  }
  co_return std::make_unique<ReadTxn>(std::move(snap), id);
}

runtime::Task<store_backend::Result<std::unique_ptr<store_backend::WriteTransaction>>>
Backend::write_transaction_no_timeout() {
  // The permit must be held before the base is read. A base read while waiting could lack the
  // commit of the writer ahead, and publishing it would undo that commit.
  auto permit = co_await state_->writer.acquire();
  if (!permit) co_return std::unexpected(BackendError::poisoned());
  std::shared_ptr<const TableMap> base;
  std::uint64_t id;
  {
    std::lock_guard lk(state_->mu);
    base = state_->tables;
    // Stays correct after the lock is released, because only the permit's holder can commit and
    // move the counter.
    id = state_->counter + 1;
  }
  // Copies only the name -> table pointers; tables are copied when first changed.
  co_return std::make_unique<WriteTxn>(state_, std::move(*permit), *base, id);
}

runtime::Task<store_backend::Result<std::unique_ptr<store_backend::WriteTransaction>>> Backend::write_transaction() {
  co_return co_await write_transaction_no_timeout();
}

}  // namespace zelto::backend_in_memory
