// V2 -> V3: every document moves from the shared "customer" table into the table of its
// collection, and the index rows of every index definition are built anew from those tables.
//
// Both scans read at most kBatch rows at a time and go on from the smallest key after the last
// one read (that key followed by 0x00), so memory stays bounded by one batch. The copy writes the
// stored bytes as they are; it decodes a document only to learn its tombstone flag.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "logging/log.h"
#include "lume_peer_store/collection/index_upkeep.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/migrations/migrator.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "store/document.h"
#include "store_backend/metadata.h"
#include "text_utils/utf8.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::migrations {

namespace sb = store_backend;

namespace {

constexpr std::string_view kTarget = "zelto_lume_peer_store::migrations";
// Both the limit of a read and the measure for the end of a scan: a batch of any other size ends
// the loop, so the two uses must keep the same number.
constexpr std::uint32_t kBatch = 200;
constexpr std::string_view kHistoryCollection = "__history";
constexpr std::array<std::string_view, 5> kV2IndexTables{
    "___customer_numeric_index", "___customer_string_index", "___customer_bool_index", "___customer_missing_index",
    "___customer_null_index"};

// Only for a result that holds an error, which is moved out of it.
template <class T, class E>
MigrationResult migration_failure(std::expected<T, E>& r) {
  return std::unexpected(dyn_of(std::move(r.error())));
}

// Nothing sorts between 61 62 and 61 62 00, so a scan that starts there neither repeats the last
// row nor skips one.
sb::Bytes after(const sb::Bytes& key) {
  sb::Bytes next = key;
  next.push_back(0x00);
  return next;
}

// The paths keep the order of the index keys, and their number is the number of key columns given
// to ensure_index.
struct Definition {
  std::string index_name;
  std::vector<zql_shared::IndexPath> paths;
};

// The rows in [cursor, end) of the table, at most kBatch of them.
runtime::Task<std::expected<std::vector<sb::Row>, sb::BackendError>> read_batch(Migrator::Txn& txn, const sb::Table& table,
                                                                               const std::optional<sb::Bytes>& cursor,
                                                                               sb::TombstoneFilter tombstones) {
  // Without a cursor the scan starts at the beginning of the table. The rows are collected in full
  // before returning, so the callers write through the same transaction with the batch already in
  // memory.
  const sb::KeyRange range = cursor ? sb::KeyRange::starting_at(*cursor) : sb::KeyRange::all();
  auto rows = co_await txn.get_range(table, range, kBatch, tombstones);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return co_await rows->collect();
}

runtime::Task<MigrationResult> copy_documents(Migrator::Txn& txn) {
  auto customer = co_await txn.open_table(kCustomerTable);
  if (!customer) co_return migration_failure(customer);
  // Two levels: an error means the backend failed, an empty optional that there is no shared
  // table. The latter is a success with nothing to copy, and the index rebuild still follows.
  if (!*customer) co_return MigrationResult{};

  std::uint32_t copied = 0;
  std::uint32_t skipped = 0;
  // Keeps the table of each collection met so far, so it is looked up and opened once and not for
  // every row.
  std::map<std::string, sb::Table, std::less<>> tables;
  std::optional<sb::Bytes> cursor;
  for (;;) {
    // No tombstone filter, because removals have to move as well; their flag is worked out from
    // the document below.
    auto batch = co_await read_batch(txn, **customer, cursor, std::nullopt);
    if (!batch) co_return migration_failure(batch);
    for (const auto& row : *batch) {
      auto split = split_key_raw(row.key);
      if (!split) {
        // No collection can be told for it: it goes with the shared table.
        ZLOG_WARN(kTarget, "dropping a row whose key names no collection", logging::field("key_len", row.key.size()));
        continue;
      }
      auto& [collection, id_bytes] = *split;
      // These rows are not copied anywhere, so they vanish when the shared table is deleted at the
      // end.
      if (collection == kHistoryCollection) {
        ++skipped;
        continue;
      }
      auto table = tables.find(collection);
      if (table == tables.end()) {
        auto entry = co_await txn.table_entry(collection_table_name(collection));
        if (!entry) co_return migration_failure(entry);
        auto opened = co_await entry->create_collection_or_open();
        if (!opened) co_return migration_failure(opened);
        table = tables.emplace(collection, std::move(*opened)).first;
      }
      // Stays false when the id or the document does not decode. Such a row is still copied, as a
      // live one, so unreadable data is kept and not lost.
      bool tombstone = false;
      if (auto id = labelling_id(id_bytes)) {
        auto document = store::document::Document::from_raw_data(std::move(*id), row.value, std::nullopt);
        if (document) tombstone = document->is_tombstone().value_or(false);
      }
      auto put = co_await txn.put(table->second, id_bytes, row.value, tombstone);
      if (!put) co_return migration_failure(put);
      ++copied;
    }
    // With 400 rows the reads return 200, 200 and 0: a full last batch costs one more, empty read.
    // Past this line the batch is full, so back() exists.
    if (batch->size() != kBatch) break;
    cursor = after(batch->back().key);
  }

  // Reached only once every batch has been handled; each failure above returns first, with the
  // shared table still in place.
  auto deleted = co_await txn.delete_table(kCustomerTable);
  if (!deleted) co_return migration_failure(deleted);
  if (skipped > 0) ZLOG_INFO(kTarget, "removing __history collection during V3 migration", logging::field("count", skipped));
  ZLOG_INFO(kTarget, "Data migration complete", logging::field("doc_count", copied));
  co_return MigrationResult{};
}

// Every non-empty definition, by collection in byte order of the names.
runtime::Task<std::expected<std::map<std::string, std::vector<Definition>>, DynError>> read_definitions(
    Migrator::Txn& txn, const sb::Metadata& metadata) {
  // Reads the whole folder before any index is written, without a row limit, unlike the two
  // document scans.
  const auto range = sb::MetadataRange::folder(sb::Path{sb::as_bytes(collection::kZqlIndexFolder)});
  auto rows = co_await txn.get_range(metadata.table(), range.key_range(), std::nullopt, std::nullopt);
  if (!rows) co_return std::unexpected(dyn_of(std::move(rows.error())));
  std::map<std::string, std::vector<Definition>> out;
  while (auto batch = co_await rows->next_batch()) {
    if (!*batch) co_return std::unexpected(dyn_of(std::move(batch->error())));
    for (const auto& row : **batch) {
      // A definition's key has three parts: the folder, the collection and the index name, used
      // below as elements 1 and 2.
      auto path = sb::parse_path(row.key);
      auto record = cbor::from_bytes<collection::ZqlIndexMetadata>(row.value);
      if (!path || path->size() != 3 || !record) {
        // Not a definition the store could have written: no index can be built from it.
        ZLOG_WARN(kTarget, "skipping an unreadable ZQL index definition", logging::field("key_len", row.key.size()));
        continue;
      }
      if (record->index_keys.empty()) continue;
      Definition d{text_utils::utf8_lossy((*path)[2]), {}};
      for (auto& k : record->index_keys) d.paths.push_back(std::move(k.key));
      out[text_utils::utf8_lossy((*path)[1])].push_back(std::move(d));
    }
  }
  co_return out;
}

runtime::Task<MigrationResult> rebuild_indexes(Migrator::Txn& txn, const sb::Metadata& metadata) {
  ZLOG_INFO(kTarget, "Index migration start");
  for (std::string_view table : kV2IndexTables) {
    auto deleted = co_await txn.delete_table(table);
    if (!deleted) {
      // Failing to drop an old table does not fail the migration, since the rebuild reads nothing
      // from these tables.
      ZLOG_WARN(kTarget, "Failed to drop V2 ZQL index storage", logging::field("table", table),
                logging::display("error", deleted.error().message()));
    }
  }
  auto definitions = co_await read_definitions(txn, metadata);
  if (!definitions) co_return std::unexpected(std::move(definitions.error()));

  for (const auto& [collection, defs] : *definitions) {
    ZLOG_INFO(kTarget, "ZQL index migration.", logging::schema_name("collection", collection));
    auto table = co_await txn.open_table(collection_table_name(collection));
    if (!table) co_return migration_failure(table);
    // A definition may outlive its collection's table; then no index table is made for it.
    if (!*table) continue;
    // The index tables are made before the scan, so they exist even if the collection turns out to
    // have no live rows.
    for (const auto& d : defs) {
      auto made = co_await txn.ensure_index(collection, d.index_name, d.paths.size());
      if (!made) co_return migration_failure(made);
    }
    std::optional<sb::Bytes> cursor;
    for (;;) {
      // The false filter asks for live rows only, so removals get no postings.
      auto batch = co_await read_batch(txn, **table, cursor, false);
      if (!batch) co_return migration_failure(batch);
      for (const auto& row : *batch) {
        auto id = labelling_id(row.key);
        if (!id) {
          ZLOG_WARN(kTarget, "Skipping document with unparseable data during ZQL composite index migration.",
                    logging::field("err", "the key is no document id"));
          continue;
        }
        // The id is copied here, whereas the copy step moves it, because its value is needed again
        // just below.
        auto document = store::document::Document::from_raw_data(*id, row.value, std::nullopt);
        if (!document) {
          ZLOG_WARN(kTarget, "Skipping document with unparseable data during ZQL composite index migration.",
                    logging::field("err", document.error().log_text()));
          continue;
        }
        const auto id_value = id->to_value();
        // Each document is decoded once and then used for every index of its collection; a failed
        // write ends the whole step.
        for (const auto& d : defs) {
          auto values = collection::extract_key_values(document->crdt(), d.paths, id_value);
          auto written = co_await txn.upsert_posting(collection, d.index_name, row.key, values);
          if (!written) co_return migration_failure(written);
        }
      }
      if (batch->size() != kBatch) break;
      cursor = after(batch->back().key);
    }
  }
  ZLOG_INFO(kTarget, "Index migration complete");
  co_return MigrationResult{};
}

}  // namespace

runtime::Task<MigrationResult> Migrator::migrate_v2_to_v3(Txn& txn) {
  auto table = co_await txn.open_metadata_table();
  if (!table) co_return std::unexpected(with_context(dyn_of(std::move(table.error())), "Failed to open backend metadata table"));
  const sb::Metadata metadata(std::move(*table));
  ZLOG_INFO(kTarget, "Data migration start");
  // The copy has to come first: the index rebuild reads the collection tables that it fills, and
  // would otherwise build from incomplete ones.
  if (auto copied = co_await copy_documents(txn); !copied) co_return copied;
  co_return co_await rebuild_indexes(txn, metadata);
}

}  // namespace zelto::lume_peer_store::migrations
