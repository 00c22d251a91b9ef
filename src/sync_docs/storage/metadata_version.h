// The layout version of a session's metadata table, kept under ["documents_meta_version"] in the
// backend's "__meta" table as a CBOR text. Only the current layout is read: a database that was
// just created, or that holds any other version (an older layout, a newer one, an unknown or
// undecodable value), has its "documents_meta" table emptied and the current version stamped,
// inside the opener's write transaction, so both happen together or not at all.
#pragma once

#include <expected>
#include <string_view>

#include "runtime/task.h"
#include "store_backend/backend.h"
#include "sync_docs/storage/error.h"

namespace zelto::sync_docs::storage {

inline constexpr std::string_view kMetadataTableName = "documents_meta";
inline constexpr std::string_view kMetadataVersionKey = "documents_meta_version";
inline constexpr std::string_view kCurrentMetadataVersion = "V27";

struct PreparedMetadataTable {
  store_backend::Table table;
  bool changed = false;  // the transaction holds writes that must be committed
};

// Brings the database to the current layout (by resetting it when its version is not the current
// one) and opens "documents_meta", creating it when missing.
runtime::Task<std::expected<PreparedMetadataTable, StorageError>> prepare_metadata_table(
    store_backend::WriteTransaction& txn);

}  // namespace zelto::sync_docs::storage
