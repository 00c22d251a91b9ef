#include "sync_docs/storage/metadata_version.h"

#include <optional>
#include <string>

#include "cbor/codec.h"
#include "logging/log.h"
#include "store_backend/metadata.h"

namespace zelto::sync_docs::storage {

namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::metadata::migration";

StorageError metadata_error(const store_backend::MetadataError& e) {
  if (const auto* backend = e.backend_error()) return StorageError::backend(*backend);
  return StorageError::msg(e.message());
}
}  // namespace

runtime::Task<std::expected<PreparedMetadataTable, StorageError>> prepare_metadata_table(
    store_backend::WriteTransaction& txn) {
  using Out = std::expected<PreparedMetadataTable, StorageError>;
  auto meta_table = co_await txn.open_metadata_table();
  if (!meta_table) {
    co_return std::unexpected(
        StorageError::msg("Failed to open backend metadata table").caused_by(StorageError::backend(meta_table.error())));
  }
  const store_backend::Metadata meta(*meta_table);
  const store_backend::Path version_path{store_backend::as_bytes(kMetadataVersionKey)};
  auto stored = co_await meta.get_raw(txn, version_path);
  if (!stored) co_return std::unexpected(metadata_error(stored.error()));

  bool changed = false;
  bool current = false;
  if (!*stored) {
    ZLOG_DEBUG(kTarget, "Documents metadata missing a version. Probably a new install, but clearing any existing "
                        "metadata anyway just to be safe.");
  } else if (auto text = cbor::from_bytes<std::string>(**stored); !text) {
    ZLOG_INFO(kTarget, "Failed to find known documents metadata version. Metadata will now be cleared and "
                       "regenerated to ensure it follows the current supported format.",
              logging::field("error", text.error().message));
  } else if (*text != kCurrentMetadataVersion) {
    // Older layouts are not migrated: their replication state is rebuilt by the next session.
    ZLOG_INFO(kTarget, "Got unrecognized metadata version string: " + *text);
  } else {
    current = true;
  }

  if (!current) {
    auto existing = co_await txn.open_table(kMetadataTableName);
    if (!existing) co_return std::unexpected(StorageError::backend(existing.error()));
    if (*existing) {
      ZLOG_TRACE(kTarget, "clearing documents metadata table");
      auto cleared = co_await txn.clear(**existing);
      if (!cleared) co_return std::unexpected(StorageError::backend(cleared.error()));
    }
    ZLOG_TRACE(kTarget, "setting stored metadata version",
               logging::field("new_stored_version", std::string(kCurrentMetadataVersion)));
    const auto encoded = cbor::to_bytes(std::string(kCurrentMetadataVersion));
    auto put = co_await meta.put_raw(txn, version_path, encoded);
    if (!put) co_return std::unexpected(metadata_error(put.error()));
    changed = true;
  }

  auto entry = co_await txn.table_entry(kMetadataTableName);
  if (!entry) co_return std::unexpected(StorageError::backend(entry.error()));
  if (!entry->is_occupied()) changed = true;
  auto table = co_await entry->or_create();
  if (!table) co_return std::unexpected(StorageError::backend(table.error()));
  co_return Out(PreparedMetadataTable{std::move(*table), changed});
}

}  // namespace zelto::sync_docs::storage
