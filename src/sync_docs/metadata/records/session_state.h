#pragma once
// The records that say where one session stands, read and written inside a metadata
// transaction: protocol metadata, the session-sync record (cached), offline cleanup, epochs,
// last-seen and last-received times, the wildcard flag, both subscription sets and their
// acknowledgement.
#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/task.h"
#include "sync_docs/discard_filter/discard_filter.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/database/session_sync_meta.h"
#include "sync_docs/metadata/records/stored_query_set.h"
#include "sync_docs/subscription/query_set.h"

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

// ---- subscriptions

runtime::Task<MetadataResult<std::optional<subscription::SyncQuerySet>>> get_local_subscriptions(Transaction& txn);
runtime::Task<MetadataResult<void>> set_local_subscriptions(Transaction& txn, const subscription::SyncQuerySet& set);
runtime::Task<MetadataResult<std::optional<subscription::SyncQuerySet>>> get_remote_subscriptions(Transaction& txn);
runtime::Task<MetadataResult<void>> set_remote_subscriptions(Transaction& txn, const subscription::SyncQuerySet& set);
// Only the everything query of the peer's stored set ("e"); none when the set or its everything
// query is absent. The rest of the set is skipped, not decoded.
runtime::Task<MetadataResult<std::optional<StoredEverythingQuery>>> get_remote_everything_query(Transaction& txn);

struct LocalSubscriptionsWithAck {
  subscription::SyncQuerySet set;
  std::uint8_t acked = 0;  // as get_local_subscriptions_acked
};
// None when no local subscriptions are stored.
runtime::Task<MetadataResult<std::optional<LocalSubscriptionsWithAck>>> get_local_subscriptions_with_acked_status(
    Transaction& txn);

// ---- offline cleanup

// The cleanup of what a peer no longer needs while it is offline (["E"]); each key only when
// present, an empty record is an empty map.
struct OfflineCleanupMeta {
  std::optional<discard_filter::MetadataDiscardFilter> pending_filter;  // stored in its version-1 form
  std::optional<std::uint64_t> current_as_of_epoch;
  friend bool operator==(const OfflineCleanupMeta&, const OfflineCleanupMeta&) = default;
};
void cbor_encode(cbor::Writer& w, const OfflineCleanupMeta& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, OfflineCleanupMeta& v);

runtime::Task<MetadataResult<std::optional<OfflineCleanupMeta>>> get_offline_cleanup_meta(Transaction& txn);
runtime::Task<MetadataResult<void>> set_offline_cleanup_meta(Transaction& txn, const OfflineCleanupMeta& record);
// Reads the record (an absent one counts as empty), applies `change` and stores the result.
runtime::Task<MetadataResult<void>> change_offline_cleanup_meta(Transaction& txn,
                                                                std::function<void(OfflineCleanupMeta&)> change);

}  // namespace zelto::sync_docs::metadata
