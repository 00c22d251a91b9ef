/*
 * Maps each collection to a backend table by a hex-encoded name, opens, creates and counts those
 * tables, and streams their raw rows. A shared cache keeps table handles between transactions and
 * answers by transaction id, since a snapshot must not be given a table it cannot see. Lookups
 * fill the cache; a writer brackets a creation with creating and created_end, and a drop with
 * dropping and dropped_end, so that a handle from a rolled back creation or a finished drop does
 * not stay in it.
 */
#include "lume_peer_store/tables/collection_tables.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "logging/log.h"
#include "text_utils/utf8.h"
#include "xxh3/xxh3.h"

namespace zelto::lume_peer_store {

using store::error::Error;
using store_backend::Bytes;
using store_backend::Table;

namespace {

constexpr std::string_view kLogTarget = "zelto_lume_peer_store::lume_peer_store";

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Two lower-case digits per byte keep different names in different tables whatever bytes they
// hold: "ab" gives the prefix followed by 6162.
std::string collection_table_name(std::string_view collection) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kCollectionTablePrefix.size() + 2 * collection.size());
  out += kCollectionTablePrefix;
  // Unsigned, because a byte from 0x80 up would be negative as a signed char and c >> 4 would
  // index outside kDigits.
  for (unsigned char c : collection) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// The reverse of collection_table_name, for names found in the backend. A missing prefix, an odd
// number of digits, a character that is not a hex digit or bytes that are not UTF-8 give nullopt,
// so the caller can pass over such a table.
std::optional<std::string> decode_collection_table_name(std::string_view table) {
  if (!table.starts_with(kCollectionTablePrefix)) return std::nullopt;
  std::string_view hex = table.substr(kCollectionTablePrefix.size());
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]);
    int lo = hex_digit(hex[i + 1]);
    // A bad digit comes back as -1 and must be caught before the shift; for "61", (6 << 4) | 1
    // gives 0x61, the letter a.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (!text_utils::is_utf8(std::string_view(out))) return std::nullopt;
  return out;
}

bool is_internal_collection_name(std::string_view collection) noexcept { return collection.starts_with("__"); }

namespace collection_tables {

// ---- the cache ----------------------------------------------------------------------------------

std::optional<Table> CollectionTableCache::get(std::string_view collection, std::uint64_t txn_id) const {
  // With seen_from at 7, transaction 7 and later ones hit, while transaction 6 misses and has to
  // ask the backend for itself.
  std::shared_lock lock(mu_);
  auto it = tables_.find(collection);
  // An older snapshot may have been taken before the table was created.
  if (it == tables_.end() || txn_id < it->second.seen_from) return std::nullopt;
  return it->second.table;
}

void CollectionTableCache::insert(const std::string& collection, Table table, std::uint64_t txn_id) {
  std::unique_lock lock(mu_);
  // A table the open writer created is visible to that writer only; a transaction older than
  // the last drop may still see a table that no longer exists.
  if (creating_.contains(collection) || txn_id < drop_floor_) return;
  auto [it, inserted] = tables_.try_emplace(collection, Entry{table, txn_id});
  if (inserted) return;
  // Every snapshot from the older finder on holds the table: tables go only while a store opens
  // (migrations) or through dropping(), which forgets the entry.
  it->second.table = std::move(table);
  // Lowering the mark widens the range of hits: an entry seen from 9 and found again by
  // transaction 5 serves 5 to 8 as well.
  it->second.seen_from = std::min(it->second.seen_from, txn_id);
}

void CollectionTableCache::remove(std::string_view collection) {
  std::unique_lock lock(mu_);
  if (auto it = tables_.find(collection); it != tables_.end()) tables_.erase(it);
}

void CollectionTableCache::creating(const std::string& collection) {
  std::unique_lock lock(mu_);
  creating_.insert(collection);
}

// Runs when the writer ends. After a commit only the mark goes, and the next lookup that finds the
// table caches it; after a rollback an entry of that name goes too, since its table was not kept.
void CollectionTableCache::created_end(const std::string& collection, bool committed) {
  std::unique_lock lock(mu_);
  if (auto it = creating_.find(collection); it != creating_.end()) creating_.erase(it);
  if (!committed) {
    if (auto it = tables_.find(collection); it != tables_.end()) tables_.erase(it);
  }
}

void CollectionTableCache::dropping(std::string_view collection) { remove(collection); }

void CollectionTableCache::dropped_end(std::string_view collection, bool committed, std::uint64_t commit_id) {
  std::unique_lock lock(mu_);
  if (!committed) return;
  // Whatever an older snapshot put back meanwhile names a table that is gone.
  if (auto it = tables_.find(collection); it != tables_.end()) tables_.erase(it);
  // The floor holds for every collection, not only the dropped one: after a drop at commit 12, a
  // transaction with id 11 can cache nothing more. Taking the maximum keeps a smaller commit id
  // from lowering it.
  drop_floor_ = std::max(drop_floor_, commit_id);
}

std::size_t CollectionTableCache::size() const {
  std::shared_lock lock(mu_);
  return tables_.size();
}

// ---- tables -------------------------------------------------------------------------------------

runtime::Task<Result<std::vector<std::string>>> collection_names_with_transaction_backend(
    store_backend::ReadTransaction& txn, bool include_internal) {
  auto tables = co_await txn.list_tables_with_prefix(kCollectionTablePrefix);
  if (!tables) co_return std::unexpected(Error::database(std::move(tables.error())));
  std::vector<std::string> names;
  names.reserve(tables->size());
  for (const std::string& table : *tables) {
    auto name = decode_collection_table_name(table);
    if (!name) continue;
    if (!include_internal && is_internal_collection_name(*name)) continue;
    names.push_back(std::move(*name));
  }
  co_return names;
}

// Asks the cache first and the backend on a miss. Only a found table is cached; an absent one is
// looked up again each time, so a table created later is noticed. The view in collection is used
// after suspension, so its bytes must stay alive until the task is done.
runtime::Task<Result<std::optional<Table>>> open_collection_table(CollectionTableCache& cache,
                                                                  store_backend::ReadTransaction& txn,
                                                                  std::string_view collection) {
  if (auto hit = cache.get(collection, txn.id())) co_return std::move(*hit);
  auto opened = co_await txn.open_table(collection_table_name(collection));
  if (!opened) co_return std::unexpected(Error::database(std::move(opened.error())));
  if (*opened) cache.insert(std::string(collection), **opened, txn.id());
  co_return std::move(*opened);
}

runtime::Task<Result<Table>> ensure_collection_table(store_backend::WriteTransaction& txn,
                                                     std::string_view collection, bool* created) {
  auto entry = co_await txn.table_entry(collection_table_name(collection));
  if (!entry) co_return std::unexpected(Error::database(std::move(entry.error())));
  if (created) *created = !entry->is_occupied();
  auto table = co_await entry->create_collection_or_open();
  if (!table) co_return std::unexpected(Error::database(std::move(table.error())));
  co_return std::move(*table);
}

std::optional<Table> collection_table_now(store_backend::WriteTransaction& txn, std::string_view collection) {
  return txn.open_table_now(collection_table_name(collection));
}

// Returns an existing table without touching the cache. A second call in the same transaction
// finds the table the first one created, so the mark and the hook are set once per creation.
runtime::Task<Result<Table>> ensure_collection_table(std::shared_ptr<CollectionTableCache> cache,
                                                     store_backend::WriteTransaction& txn,
                                                     std::string_view collection, EndOfWriteHook on_end) {
  std::string name(collection);
  // table_entry's steps: a table that is there is the answer, without an entry around it.
  std::string table_name = collection_table_name(name);
  auto opened = co_await txn.open_table(table_name);
  if (!opened) co_return std::unexpected(Error::database(std::move(opened.error())));
  if (*opened) co_return std::move(**opened);
  // Marked before the table exists, so that no lookup of this transaction can cache it.
  cache->creating(name);
  // Registered before the creation, so the mark is cleared even when the creation fails. The hook
  // can run after this coroutine is gone, so it owns its copies of cache and name.
  on_end([cache, name](bool committed) { cache->created_end(name, committed); });
  auto table = co_await txn.create_collection_table(table_name);
  if (!table) co_return std::unexpected(Error::database(std::move(table.error())));
  co_return std::move(*table);
}

runtime::Task<Result<std::uint64_t>> collection_count(store_backend::ReadTransaction& txn,
                                                      std::string_view collection) {
  auto opened = co_await txn.open_table(collection_table_name(collection));
  if (!opened) co_return std::unexpected(Error::database(std::move(opened.error())));
  if (!*opened) co_return std::uint64_t{0};
  auto count = co_await txn.count_range(**opened, store_backend::KeyRange::all(), false);
  if (!count) co_return std::unexpected(Error::database(std::move(count.error())));
  co_return *count;
}

// ---- whole collections --------------------------------------------------------------------------

namespace {

// Walks the queued collections one at a time, with rows_ set while one is being read. A name
// listed twice is read twice. The source keeps a reference to the transaction and must be dropped
// before it.
class RowsOfCollections final : public store_backend::StreamSource<CollectionRow, Error> {
 public:
  RowsOfCollections(store_backend::ReadTransaction& txn, std::vector<std::string> collections)
      : txn_(txn), queue_(collections.begin(), collections.end()) {}

  runtime::Task<std::expected<bool, Error>> fill(std::vector<CollectionRow>& out) override {
    for (;;) {
      if (!rows_) {
        if (queue_.empty()) co_return false;
        // A fresh shared string for each collection: rows already handed out keep their own name
        // when the stream moves on.
        current_ = std::make_shared<const std::string>(std::move(queue_.front()));
        queue_.pop_front();
        auto opened = co_await txn_.open_table(collection_table_name(*current_));
        if (!opened) co_return std::unexpected(Error::database(std::move(opened.error())));
        if (!*opened) continue;
        auto rows = co_await txn_.get_range(**opened, store_backend::KeyRange::all(), std::nullopt, std::nullopt);
        if (!rows) co_return std::unexpected(Error::database(std::move(rows.error())));
        rows_.emplace(std::move(*rows));
      }
      auto batch = co_await rows_->next_batch();
      if (!batch) {
        rows_.reset();
        continue;
      }
      if (!*batch) co_return std::unexpected(Error::database(std::move(batch->error())));
      for (store_backend::Row& row : **batch) {
        auto id = types::DocumentId::from_untrusted_tlv(row.key);
        if (!id) {
          // The key may be anything that reached the file; it is known by its size and
          // fingerprint only.
          ZLOG_ERROR(kLogTarget, "skipping stored row whose key is not a document id",
                     logging::schema_name("collection", *current_), logging::field("error", id.error().message),
                     logging::field("key_len", row.key.size()),
                     logging::field("key_xxh3", fmt::format("{:016x}", xxh3::hash64(row.key))));
          continue;
        }
        out.push_back(CollectionRow{current_, std::move(*id), std::move(row.value)});
      }
      // A batch whose keys were all skipped leaves out empty; the loop then reads on, so that true
      // comes with at least one row.
      if (!out.empty()) co_return true;
    }
  }

 private:
  store_backend::ReadTransaction& txn_;
  std::deque<std::string> queue_;
  std::shared_ptr<const std::string> current_;
  std::optional<store_backend::RowStream> rows_;
};

}  // namespace

CollectionRowStream document_bytes_with_tombstones(store_backend::ReadTransaction& txn,
                                                   std::vector<std::string> collections) {
  return CollectionRowStream(std::make_unique<RowsOfCollections>(txn, std::move(collections)));
}

}  // namespace collection_tables
}  // namespace zelto::lume_peer_store
