// The layout of a session's metadata table on opening: the table is migrated from the layout
// version kept under ["documents_meta_version"] in the backend's "__meta" table to the current one
// (metadata/migration/migrator.h), or reset when that version is missing or unknown, inside the
// opener's write transaction, so the records and their version change together or not at all.
#pragma once

#include <expected>
#include <string_view>

#include "runtime/task.h"
#include "store_backend/backend.h"
#include "sync_docs/metadata/migration/migrator.h"
#include "sync_docs/storage/error.h"

namespace zelto::sync_docs::storage {

inline constexpr std::string_view kMetadataTableName = "documents_meta";
inline constexpr std::string_view kMetadataVersionKey = metadata::migration::kVersionKey;
// The stored text of metadata::compat::Version::latest().
inline constexpr std::string_view kCurrentMetadataVersion = "V27";

struct PreparedMetadataTable {
  store_backend::Table table;
  bool changed = false;  // the transaction holds writes that must be committed
};

// Brings the database to the current layout and opens "documents_meta", creating it when missing.
runtime::Task<std::expected<PreparedMetadataTable, StorageError>> prepare_metadata_table(
    store_backend::WriteTransaction& txn);

}  // namespace zelto::sync_docs::storage
