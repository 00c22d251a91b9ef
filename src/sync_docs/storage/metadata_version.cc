/*
 * Migrates the stored session metadata, then opens its table, both in the caller's transaction,
 * which is left for the caller to commit.
 */
#include "sync_docs/storage/metadata_version.h"

#include "sync_docs/metadata/migration/migrator.h"

namespace zelto::sync_docs::storage {

runtime::Task<std::expected<PreparedMetadataTable, StorageError>> prepare_metadata_table(
    store_backend::WriteTransaction& txn) {
  using Out = std::expected<PreparedMetadataTable, StorageError>;
  auto migrated = co_await metadata::migration::Migrator::migrate(txn);
  if (!migrated) co_return std::unexpected(StorageError::from_chain(std::move(migrated.error())));
  bool changed = migrated->wrote;

  auto entry = co_await txn.table_entry(kMetadataTableName);
  if (!entry) co_return std::unexpected(StorageError::backend(entry.error()));
  // Has to be checked before or_create(): creating the missing table is a write of its own, even
  // when the migration wrote nothing.
  if (!entry->is_occupied()) changed = true;
  auto table = co_await entry->or_create();
  if (!table) co_return std::unexpected(StorageError::backend(table.error()));
  co_return Out(PreparedMetadataTable{std::move(*table), changed});
}

}  // namespace zelto::sync_docs::storage
