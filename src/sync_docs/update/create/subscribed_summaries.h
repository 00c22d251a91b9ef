#pragma once
// The middle of a session sync (and the start of a summary response): one scan of the local store
// for the documents either side subscribes to, writing the summary of each document the remote
// should learn about and the local peer's id-subscription changes.
//
// A summary is wanted when the local peer subscribes to everything, when the document has just
// entered the local subscriptions, or when the remote asked for it (a stored summary request,
// which the scan then consumes). It is written only when it differs from what the remote has
// acknowledged of the document. Local id subscriptions whose documents the scan no longer meets
// are removed after it: in a scan of the whole log, those whose documents the store no longer
// holds (walked a window of `id_sub_window` keys at a time); a scan from a commit meets the
// documents that changed and decides their id subscriptions as it meets them.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "auth/permissions/compiled_permission.h"
#include "lume_peer_store/sync/sync_store.h"
#include "runtime/task.h"
#include "store/subscription/types.h"
#include "sync_docs/error/error.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/update/create/id_sub_records.h"
#include "sync_docs/update/create/options.h"
#include "sync_docs/update/record_protocol/hooks.h"
#include "time/instant.h"

namespace zelto::sync_docs::update {

// The scans the update performed, or none when the flavor had nothing to scan for. The range runs
// from the scan's start (0 for the whole log) to the commit id the store's snapshot reported.
//
// `collections`: the collections the local subscriptions name, without the excluded ones.
// `remote`: the remote's compiled subscriptions; none scans for the local side only.
// Runs inside the update's metadata write transaction and store snapshot (`tx` holds the
// transaction and the writer); writes records through their hooks, never finalizes the writer.
runtime::Task<error::Result<std::optional<PerformedScans>>> send_subscribed_summaries_and_id_subs(
    time::Instant start, ScanFlavor flavor, WriteHookContext tx,
    const metadata::ScanMarker& scan_marker, const lume_peer_store::sync::SyncStoreInterface& store,
    lume_peer_store::transaction::ReadTransaction& store_txn, std::span<const std::string_view> collections,
    const store::subscription::types::StoreQuerySet& local, const store::subscription::types::StoreQuerySet* remote,
    std::span<const std::string_view> excluded, const auth::PermissionsCheck& remote_permission,
    std::uint32_t id_sub_window = kIdSubWindow);

// The first commit a scan after `marker` reads: one past its commit id, none for the whole log.
// A marker at the largest commit id reads that commit again rather than wrapping to the start.
std::optional<std::uint64_t> subscribed_scan_start(const metadata::ScanMarker& marker) noexcept;

}  // namespace zelto::sync_docs::update
