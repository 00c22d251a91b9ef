#pragma once
// Collections as backend tables: every collection lives in the collection-flavoured table
// "coll_" + the lowercase hexadecimal of its name's UTF-8 bytes. The hexadecimal form needs no
// escaping, passes the backend's table-name rule for any name, and keeps the byte order of names,
// so a listing of tables is a listing of collections in name order.
//
// Names beginning "__" are internal collections: stored like any other, hidden from listings
// unless asked for.
//
// The collection table cache spares the backend a table lookup on every collection access. It
// only ever shows a table to a transaction that sees it: an entry remembers the oldest
// transaction (by id, which orders snapshots) that found the table, and a transaction older than
// that, whose snapshot may predate the table's creation, asks the backend. A table created by the
// open write transaction is not cached until that transaction commits, and is forgotten when it
// does not; a committed drop forgets the table and refuses entries from transactions older than
// the drop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/short_rw_lock.h"
#include "runtime/task.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "store_backend/stream.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store {

using store::error::Result;

inline constexpr std::string_view kCollectionTablePrefix = "coll_";

// "coll_" + lowercase hexadecimal of the name's bytes.
std::string collection_table_name(std::string_view collection);
// The collection whose table this is: "coll_", an even number of hexadecimal digits of either
// case, bytes that are UTF-8; nothing otherwise.
std::optional<std::string> decode_collection_table_name(std::string_view table);
bool is_internal_collection_name(std::string_view collection) noexcept;

namespace collection_tables {

class CollectionTableCache {
 public:
  // The table for the transaction with commit id `txn_id`: none unless a transaction no newer
  // than it found the table.
  std::optional<store_backend::Table> get(std::string_view collection, std::uint64_t txn_id) const;
  // Keeps the handle that a transaction with commit id `txn_id` opened, unless the open write
  // transaction created that table or the transaction predates the last committed drop.
  void insert(const std::string& collection, store_backend::Table table, std::uint64_t txn_id);
  // Forgets one collection's table (its next access asks the backend again).
  void remove(std::string_view collection);

  // The open write transaction created the collection's table: keep it out of the cache until
  // the transaction ends; then forget anything cached for it unless the transaction committed.
  void creating(const std::string& collection);
  void created_end(const std::string& collection, bool committed);
  // The open write transaction dropped the collection's table: forget it now, and once the drop
  // commits as `commit_id`, refuse entries from transactions that began before it.
  void dropping(std::string_view collection);
  void dropped_end(std::string_view collection, bool committed, std::uint64_t commit_id);

  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    store_backend::Table table;
    // The oldest transaction known to see the table.
    std::uint64_t seen_from;
  };
  mutable runtime::ShortRwLock mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> tables_;
  std::unordered_set<std::string, Hash, std::equal_to<>> creating_;
  std::uint64_t drop_floor_ = 0;
};

// The collections that have tables, in the backend's (byte) order of table names; tables whose
// names do not decode are skipped.
runtime::Task<Result<std::vector<std::string>>> collection_names_with_transaction_backend(
    store_backend::ReadTransaction& txn, bool include_internal);

// The collection's table through the cache; none when it has no table (nothing is cached then).
runtime::Task<Result<std::optional<store_backend::Table>>> open_collection_table(CollectionTableCache& cache,
                                                                                 store_backend::ReadTransaction& txn,
                                                                                 std::string_view collection);

// The collection's table, created when missing; the cache is not touched. `created` (when given)
// tells whether this call created it.
runtime::Task<Result<store_backend::Table>> ensure_collection_table(store_backend::WriteTransaction& txn,
                                                                    std::string_view collection,
                                                                    bool* created = nullptr);

// The collection's table from a plain call where it is there and known without asking
// (Backend's open_table_now); none otherwise.
std::optional<store_backend::Table> collection_table_now(store_backend::WriteTransaction& txn,
                                                         std::string_view collection);

// Registers a callback for the end of the open write transaction: called once with whether it
// committed (a dropped or failed transaction did not).
using EndOfWriteHook = std::function<void(std::function<void(bool committed)>)>;

// ensure_collection_table for the store's collection writes: a table this call creates stays out
// of the cache until the transaction commits, and is forgotten if it does not.
runtime::Task<Result<store_backend::Table>> ensure_collection_table(std::shared_ptr<CollectionTableCache> cache,
                                                                    store_backend::WriteTransaction& txn,
                                                                    std::string_view collection,
                                                                    EndOfWriteHook on_end);

// The number of the collection's documents that are not tombstones (0 without a table); read
// through the backend, not the cache.
runtime::Task<Result<std::uint64_t>> collection_count(store_backend::ReadTransaction& txn,
                                                      std::string_view collection);

// One stored row of a collection, tombstones included.
struct CollectionRow {
  std::shared_ptr<const std::string> collection;
  types::DocumentId id;
  store_backend::Bytes bytes;
};
using CollectionRowStream = store_backend::Stream<CollectionRow, store::error::Error>;

// The whole of each named collection in turn (tables opened through the backend, not the
// cache), each in ascending key order; a collection without a table gives nothing. A row whose
// key is no valid document id is logged (collection, key length and fingerprint, never the bytes)
// and skipped.
CollectionRowStream document_bytes_with_tombstones(store_backend::ReadTransaction& txn,
                                                   std::vector<std::string> collections);

}  // namespace collection_tables
}  // namespace zelto::lume_peer_store
