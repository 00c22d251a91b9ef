/*
 * Holds the parts of the storage interface that need no particular backend: key hashing and
 * ordering, table name rules, and default transaction operations. Metadata lookup, the search for
 * empty tables and table entries build on open_table, and the default row cursor builds on
 * get_range. The index operations of both transaction types answer with an indexing-unavailable
 * error. Failures of the underlying calls are handed back in the Result; only a missing metadata
 * table panics.
 */
#include "store_backend/backend.h"

#include <algorithm>
#include <cstring>

#include "logging/panic.h"

namespace zelto::store_backend {

std::size_t BytesHash::operator()(const Bytes& b) const noexcept {
  // FNV-1a: in-process only, never stored.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (auto c : b) {
    // The xor comes before the multiply, which is what makes this the 1a variant; an empty key
    // keeps the starting value.
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(h);
}

// Two leading underscores are allowed and three are not: "__collections" passes,
// "___customer_null_index" fails. The prefix test minds case, so "Idx_a" passes while "idx_a" does
// not.
bool is_valid_table_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  if (name.starts_with("idx_") || name.starts_with("___")) return false;
  // Explicit ranges keep the locale out of it, and bytes above 0x7F fail whether char is signed or
  // not.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Exact match only. Each of these names starts with three underscores, so is_valid_table_name
// rejects all of them.
bool is_v2_index_table_name(std::string_view name) noexcept {
  static constexpr std::string_view kNames[] = {"___customer_numeric_index", "___customer_string_index",
                                                "___customer_bool_index", "___customer_missing_index",
                                                "___customer_null_index"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

int compare_keys(ByteView a, ByteView b) noexcept {
  auto n = std::min(a.size(), b.size());
  // An empty view may carry a null pointer, which must not be passed to memcmp.
  if (n != 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  // On a common prefix the shorter key sorts first: {1} comes before {1, 0}. RangeReadCursor
  // depends on this to step past a key. Only the sign of the result has a meaning.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The range includes from and excludes until; a bound that is not set does not limit. Equal bounds
// contain nothing.
bool KeyRange::contains(ByteView key) const noexcept {
  if (from && compare_keys(key, *from) < 0) return false;
  if (until && compare_keys(key, *until) >= 0) return false;
  return true;
}

ReadTransaction::~ReadTransaction() = default;
Backend::~Backend() = default;

runtime::Task<Result<Table>> ReadTransaction::open_metadata_table() {
  auto t = co_await open_table(kMetadataTableName);
  if (!t) co_return std::unexpected(std::move(t.error()));
  // A missing table arrives as an empty optional, not as an error, so it needs this check of its
  // own.
  if (!t->has_value()) panic("The backend metadata table should always exist");
  co_return std::move(**t);
}

// The result keeps the order of the names. The first error ends the search and discards what was
// found so far. The names are lent and must stay alive until the task has finished.
runtime::Task<Result<std::vector<std::string>>> ReadTransaction::empty_tables(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto table = co_await open_table(name);
    if (!table) co_return std::unexpected(std::move(table.error()));
    // A name without a table is skipped, not reported as empty.
    if (!*table) continue;
    auto empty = co_await is_empty(**table);
    if (!empty) co_return std::unexpected(std::move(empty.error()));
    if (*empty) out.push_back(name);
  }
  co_return out;
}

runtime::Task<Result<IndexScanStream>> ReadTransaction::index_scan(std::string_view, std::string_view,
                                                                   std::size_t, const IndexKeySpan&,
                                                                   IndexScanDirection) {
  co_return std::unexpected(BackendError::zql_indexing_unavailable());
}

IndexCursor::~IndexCursor() = default;

std::optional<Result<bool>> IndexCursor::try_visit(const VisitJoined&, std::size_t) { return std::nullopt; }

// Not a coroutine, so the error is there on return, whereas index_scan gives it when awaited.
Result<IndexCursorPtr> ReadTransaction::index_cursor(std::string_view, std::string_view, std::size_t,
                                                     const IndexKeySpan&, IndexScanDirection, const Table*) {
  return std::unexpected(BackendError::zql_indexing_unavailable());
}

RowCursor::~RowCursor() = default;

namespace {

// get_range read as a cursor: each read is a range read of its own, from just after the last
// key read before, so that every read waits for the transaction and a read after its end fails
// as any other operation does.
class RangeReadCursor final : public RowCursor {
 public:
  RangeReadCursor(ReadTransaction& txn, Table table, KeyRange range, TombstoneFilter tombstone)
      : txn_(txn), table_(std::move(table)), tombstone_(tombstone) {
    // The bounds are views, so their bytes are copied; the cursor may be read long after the
    // caller's buffers are gone.
    if (range.from) from_.emplace(range.from->begin(), range.from->end());
    if (range.until) until_.emplace(range.until->begin(), range.until->end());
  }

  // Nothing is buffered between reads, so the only answer possible without waiting is that the end
  // was reached. No value sends the caller to visit.
  std::optional<Result<bool>> try_visit(const Visit&, std::size_t) override {
    if (done_) return Result<bool>(false);
    return std::nullopt;
  }

  runtime::Task<Result<bool>> visit(const Visit& each, std::size_t max) override {
    if (done_) co_return false;
    const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(max, 0xFFFFFFFFu));
    // Asking for no rows reveals nothing about the end, so the cursor stays open.
    if (limit == 0) co_return true;
    KeyRange range;
    if (from_) range.from = ByteView(*from_);
    if (until_) range.until = ByteView(*until_);
    auto rows = co_await txn_.get_range(table_, range, limit, tombstone_);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::size_t read = 0;
    while (auto row = co_await rows->next()) {
      // Rows before the error have already been visited and from_ has moved past them, so they are
      // not visited again.
      if (!*row) co_return std::unexpected(std::move(row->error()));
      // Must run before the key is moved out below.
      each((*row)->key, (*row)->value);
      // The least key after this one, in byte order.
      from_ = std::move((*row)->key);
      // With an inclusive lower bound, {1, 2} becomes {1, 2, 0}: the next read leaves out {1, 2}
      // and skips no key.
      from_->push_back(0);
      ++read;
    }
    // A short read means the range is used up: 40 rows for a limit of 100 ends it. Exactly 100
    // rows leaves it open, and the next visit finds none and gives false.
    done_ = read < limit;
    co_return !done_;
  }

 private:
  // Held by reference, so the transaction must outlive the cursor.
  ReadTransaction& txn_;
  Table table_;
  std::optional<Bytes> from_;
  std::optional<Bytes> until_;
  TombstoneFilter tombstone_;
  bool done_ = false;
};

}  // namespace

Result<RowCursorPtr> ReadTransaction::range_cursor(const Table& table, KeyRange range, TombstoneFilter tombstone) {
  return std::make_unique<RangeReadCursor>(*this, table, range, tombstone);
}

// An occupied entry gives its open table without touching the transaction. A vacant one creates
// the table and returns it without keeping it in the entry.
runtime::Task<Result<Table>> TableEntry::or_create() {
  if (table_) co_return *table_;
  co_return co_await txn_->create_table(name_, false);
}

runtime::Task<Result<Table>> TableEntry::create_collection_or_open() {
  if (table_) co_return *table_;
  co_return co_await txn_->create_collection_table(name_);
}

runtime::Task<Result<TableEntry>> WriteTransaction::table_entry(std::string_view name) {
  auto t = co_await open_table(name);
  if (!t) co_return std::unexpected(std::move(t.error()));
  if (t->has_value()) co_return TableEntry::occupied(std::move(**t));
  // The vacant entry copies the name but refers to this transaction, so it must be used while the
  // transaction lives.
  co_return TableEntry::vacant(*this, std::string(name));
}

// Fails instead of doing nothing, so a caller cannot take an index for created; the posting
// operations below do the same.
runtime::Task<Result<void>> WriteTransaction::ensure_index(std::string_view, std::string_view, std::size_t) {
  co_return std::unexpected(BackendError::zql_indexing_unavailable());
}
runtime::Task<Result<void>> WriteTransaction::drop_index(std::string_view, std::string_view) {
  co_return std::unexpected(BackendError::zql_indexing_unavailable());
}
runtime::Task<Result<void>> WriteTransaction::upsert_posting(std::string_view, std::string_view, ByteView,
                                                             std::span<const IndexKeyValue>) {
  co_return std::unexpected(BackendError::zql_indexing_unavailable());
}
runtime::Task<Result<void>> WriteTransaction::delete_posting(std::string_view, std::string_view, ByteView) {
  co_return std::unexpected(BackendError::zql_indexing_unavailable());
}
runtime::Task<Result<void>> WriteTransaction::upsert_postings_batch(std::string_view, std::string_view,
                                                                    std::span<const IndexPostingBatchEntry>) {
  co_return std::unexpected(BackendError::zql_indexing_unavailable());
}
// The spans are not looked at, so even an empty batch gives the error.
runtime::Task<Result<void>> WriteTransaction::delete_postings_batch(std::string_view, std::span<const std::string>,
                                                                    std::span<const Bytes>) {
  co_return std::unexpected(BackendError::zql_indexing_unavailable());
}

}  // namespace zelto::store_backend
