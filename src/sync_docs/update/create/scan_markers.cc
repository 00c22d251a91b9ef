/*
 * Decides how much of the acknowledged scan marker the next update may start from, and carries
 * scan statuses over between query sets. The marker check works on a copy and clears parts of it
 * step by step: first for the epoch, then for permissions or, if those match, for exclusions. Each
 * clearing is logged and adds its bit to one combined reason.
 */
#include "sync_docs/update/create/scan_markers.h"

#include <algorithm>
#include <ranges>

#include "logging/log.h"

namespace zelto::sync_docs::update {

using metadata::ScanContinuityInvalidationBit;
using metadata::ScanContinuityInvalidationReason;

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::create::scan_markers";

void add_reason(std::optional<ScanContinuityInvalidationReason>& set, ScanContinuityInvalidationBit bit) {
  auto one = ScanContinuityInvalidationReason::single(bit);
  set = set ? set->join(one) : one;
}

void log_clearing(std::string_view reason) {
  ZLOG_INFO(kTarget, "clearing scan marker for outbound updates", logging::field("reason", std::string(reason)));
}

// Lengths count too: {1, 2, 3} and {1, 2, 3, 0} differ.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

// Every collection excluded when the marker was stored is still excluded.
bool still_excluded(std::span<const std::string_view> current, const std::vector<std::string>& stored) {
  // The check runs one way: stored {a} holds against current {b, a}, stored {a, b} fails against
  // {a}, and an empty stored list holds against anything.
  return std::ranges::all_of(stored, [&](const std::string& name) {
    return std::ranges::find(current, std::string_view(name)) != current.end();
  });
}

}  // namespace

ScanMarkerForUpdate compute_scan_marker_for_update(bool local_epoch_unchanged,
                                                   std::span<const std::uint8_t> local_permission_checksum,
                                                   std::span<const std::uint8_t> remote_permission_checksum,
                                                   std::span<const std::string_view> excluded_collections,
                                                   const metadata::ScanContinuity* synced) {
  if (synced == nullptr) {
    ZLOG_TRACE(kTarget, "No scan continuity metadata -> no valid scan marker");
    return {};
  }
  // Returning before the comparisons means that an empty marker never reports a reason, even when
  // the epoch has changed.
  if (synced->scan_marker.is_empty()) {
    ZLOG_TRACE(kTarget, "The last scan marker was the default marker");
    return {};
  }
  ScanMarkerForUpdate out{synced->scan_marker, std::nullopt};
  if (!local_epoch_unchanged) {
    log_clearing("local_epoch_change");
    add_reason(out.invalidation_reason, ScanContinuityInvalidationBit::LocalEpochChange);
    // The summaries scan starts over for the new epoch; diffs already sent stay sent.
    out.marker.set_summaries_mark(std::nullopt);
  }
  // The epoch step does not return, so its reason can be joined by one from here. These branches
  // drop the diff marks as well.
  if (!same_bytes(local_permission_checksum, synced->local_permission_hash) ||
      !same_bytes(remote_permission_checksum, synced->remote_permission_hash)) {
    log_clearing("permissions_change");
    add_reason(out.invalidation_reason, ScanContinuityInvalidationBit::PermissionsChange);
    out.marker = {};
  } else if (!synced->excluded_collections || !still_excluded(excluded_collections, *synced->excluded_collections)) {
    // Also reached when no exclusion list was stored, since nothing then shows what the marker was
    // built under.
    log_clearing("excluded_collections_change");
    add_reason(out.invalidation_reason, ScanContinuityInvalidationBit::ExcludedCollectionsChange);
    out.marker = {};
  }
  return out;
}

subscription::SyncQuerySet adjust_local_scan_statuses(subscription::SyncQuerySet current,
                                                      const subscription::SyncQuerySet* last_sent) {
  auto out = subscription::SyncQuerySet::with_scan_status_from(std::move(current), last_sent);
  // Without an earlier set there is no scope that could have narrowed, and nothing to dereference.
  if (last_sent != nullptr)
    out = subscription::SyncQuerySet::reset_collections_with_narrowed_id_sub_scope(std::move(out), *last_sent);
  return out;
}

}  // namespace zelto::sync_docs::update
