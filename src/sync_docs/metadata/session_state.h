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

namespace zelto::sync_docs::metadata {

// ---- plain values

// Wall-clock milliseconds since the Unix epoch, stored as the 8 bytes of the number in
// little-endian order, written as an array of 8 byte values.
runtime::Task<MetadataResult<void>> set_last_seen(Transaction& txn, std::uint64_t millis);
// A stored form that is not 8 bytes fails with "malformed last_seen encoding".
runtime::Task<MetadataResult<std::optional<std::uint64_t>>> get_last_seen(Transaction& txn);
runtime::Task<MetadataResult<void>> set_last_update_received_time(Transaction& txn, std::uint64_t millis);
// A stored form that is not 8 bytes fails with "malformed last_update_received_time encoding".
runtime::Task<MetadataResult<std::optional<std::uint64_t>>> get_last_update_received_time(Transaction& txn);

runtime::Task<MetadataResult<std::optional<std::uint64_t>>> get_remote_epoch(Transaction& txn);
runtime::Task<MetadataResult<void>> set_remote_epoch(Transaction& txn, std::uint64_t epoch);
runtime::Task<MetadataResult<std::optional<std::uint64_t>>> get_acked_local_epoch(Transaction& txn);
runtime::Task<MetadataResult<void>> set_acked_local_epoch(Transaction& txn, std::uint64_t epoch);

runtime::Task<MetadataResult<void>> set_remote_is_wildcard(Transaction& txn, bool wildcard);
runtime::Task<MetadataResult<std::optional<bool>>> get_remote_is_wildcard(Transaction& txn);

// How far the peer acknowledged the local subscriptions last sent: 0 not at all, 1 in part,
// 2 in full; stored as the two booleans ["q"] (at least in part) and ["a"] (in full).
runtime::Task<MetadataResult<std::uint8_t>> get_local_subscriptions_acked(Transaction& txn);
runtime::Task<MetadataResult<void>> set_local_subscriptions_acked(Transaction& txn, std::uint8_t level);

}  // namespace zelto::sync_docs::metadata
