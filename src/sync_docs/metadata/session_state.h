#pragma once
// The records that say where one session stands, read and written inside a metadata
// transaction: protocol metadata, the session-sync record (cached), offline cleanup, epochs,
// last-seen and last-received times, the wildcard flag, both subscription sets and their
// acknowledgement.
#include <cstdint>
#include <optional>

#include "runtime/task.h"
#include "sync_docs/metadata/session_metadata.h"
#include "sync_docs/metadata/session_sync_meta.h"

namespace zelto::sync_docs::metadata {

// From the transaction's cache view when it holds a value (the record, or the cached answer
// that there is none); otherwise read and decoded, without filling the view.
runtime::Task<MetadataResult<std::optional<SessionSyncMeta>>> get_session_sync_meta(Transaction& txn);
// Stores the record; on success it replaces the record in the cache view.
runtime::Task<MetadataResult<void>> set_session_sync_meta(Transaction& txn, const SessionSyncMeta& record);

}  // namespace zelto::sync_docs::metadata
