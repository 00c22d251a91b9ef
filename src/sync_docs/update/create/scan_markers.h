#pragma once
// Whether the scan marker the remote acknowledged still holds for the update being built, and the
// scan statuses of the local subscriptions carried over from the set sent before.
//
// A marker lets the next update scan only the commits after it. It holds as long as the remote
// would have been sent the same documents: the local epoch (a new epoch rescans the summaries but
// keeps the diff marks), both permissions and the excluded collections (excluding more keeps it;
// including a collection again rescans everything) are what it was built under.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/subscription/query_set.h"

namespace zelto::sync_docs::update {

struct ScanMarkerForUpdate {
  metadata::ScanMarker marker;
  // None: the stored marker holds as it is (or there was none).
  std::optional<metadata::ScanContinuityInvalidationReason> invalidation_reason;
  friend bool operator==(const ScanMarkerForUpdate&, const ScanMarkerForUpdate&) = default;
};

// `local_epoch_unchanged` is the epoch part of the local basis change: the local epoch equals the
// one the remote acknowledged. Permission checksums compare byte-wise.
ScanMarkerForUpdate compute_scan_marker_for_update(bool local_epoch_unchanged,
                                                   std::span<const std::uint8_t> local_permission_checksum,
                                                   std::span<const std::uint8_t> remote_permission_checksum,
                                                   std::span<const std::string_view> excluded_collections,
                                                   const metadata::ScanContinuity* synced);

// The current local subscriptions with the scan status of every query the last sent set also had;
// collections whose id-subscription scope narrowed since then are scanned again.
subscription::SyncQuerySet adjust_local_scan_statuses(subscription::SyncQuerySet current,
                                                      const subscription::SyncQuerySet* last_sent);

}  // namespace zelto::sync_docs::update
