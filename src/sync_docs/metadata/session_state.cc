/*
 * Reads and writes the session sync record, letting the transaction's cache view answer before
 * storage does.
 */
#include "sync_docs/metadata/session_state.h"

#include "sync_docs/metadata/paths.h"

namespace zelto::sync_docs::metadata {

runtime::Task<MetadataResult<std::optional<SessionSyncMeta>>> get_session_sync_meta(Transaction& txn) {
  if (const auto& cached = txn.cache().session_sync_meta.get()) co_return *cached;
  co_return co_await get_single<SessionSyncMeta>(txn, paths::kSessionSyncMeta);
}

runtime::Task<MetadataResult<void>> set_session_sync_meta(Transaction& txn, const SessionSyncMeta& record) {
  auto stored = co_await put_single(txn, paths::kSessionSyncMeta, record);
  if (!stored) co_return stored;
  // Comes after the check on purpose: a failed write must not leave the view holding a record that
  // was not stored.
  txn.cache().session_sync_meta.claim_and_insert(std::optional<SessionSyncMeta>(record));
  co_return stored;
}

}  // namespace zelto::sync_docs::metadata
