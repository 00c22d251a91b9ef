#pragma once
// Creating the next update file of a session: which kind of update is due (the flavor), and what
// a creation hands back to the outbound side.
//
// The flavor follows from the session-sync bookkeeping, the change of the local basis since the
// remote last acknowledged it, the offline cleanup and the summary requests; the first rule that
// matches wins (choose_update_flavor). A created update is described by CreatedUpdate; the
// file's bytes went to the caller's sink, which also holds their digest.
#include <cstdint>
#include <optional>
#include <string_view>

#include "sync_docs/error/error.h"
#include "sync_docs/message/values.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/database/session_sync_meta.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/sync_controller/sync_controller.h"
#include "sync_docs/update/create/options.h"
#include "auth/permissions/permission.h"
#include "auth/permissions_certificate/registry.h"
#include "lume_peer_store/propagation.h"
#include "lume_peer_store/sync/sync_store.h"
#include "runtime/task.h"
#include "sync_docs/documents_peer/session_cache.h"
#include "sync_docs/update/create/summaries_diffs.h"
#include "time/instant.h"

namespace zelto::sync_docs::update {

using message::SessionSyncMarker;
using protocol::ProtocolVersion;

// An update file that was written: its records went through the caller's writer.
struct CreatedUpdate {
  record::UpdateFlavor flavor = record::UpdateFlavor::DiffSync;
  // Bytes in the file, header included.
  std::uint64_t size = 0;
  // When the creation began.
  time::Instant started;
  std::optional<CommitRange> scan_range;
  // Documents taken from the commit-log scan (diff syncs only).
  std::uint32_t num_docs = 0;
  // Whether the remote may still refuse the update with a Nack and have it rolled back here.
  bool can_be_nacked = true;
  // The session sync the update initiates (as stored in last_initiated).
  std::optional<metadata::LastInitiatedSessionSync> session_sync;
};

// ------------------------------------------------------------------------------------ flavor

// The kind of update that is due and what it carries. None of it when nothing is due.
struct FlavorChoice {
  record::UpdateFlavor kind = record::UpdateFlavor::DiffSync;
  // SessionSync: its marker. SummaryRequests: the send_summary_requests marker. SummaryResponse:
  // the last initiated marker when a session sync is required. DiffSync in mode 0: the
  // last_integrated_complete marker the remote is assumed to stand on.
  std::optional<SessionSyncMarker> marker;
  // DiffSync: 0 (session basis assumed), 1 (epoch assumed) or 2 (epoch and subscriptions).
  std::uint8_t diff_sync_mode = 0;
  // SessionSync: its mode (UpdateCreationOptions::session_sync_mode).
  SessionSyncMode session_sync_mode = 0;
  // SessionSync: the stored offline cleanup it carries out.
  std::optional<metadata::OfflineCleanupMeta> offline_cleanup;
  // The TRACE line that says why.
  std::string_view reason;
};

struct FlavorInputs {
  ProtocolVersion version = ProtocolVersion::V27;
  // The stored session-sync record; none counts as every field empty.
  std::optional<metadata::SessionSyncMeta> meta;
  std::optional<metadata::OfflineCleanupMeta> offline_cleanup;
  // Summary requests from the remote are stored and waiting.
  bool summary_requests_waiting = false;
  sync_controller::LocalBasisChange basis;
  // The mode a session sync would have (UpdateCreationOptions::session_sync_mode).
  SessionSyncMode session_sync_mode = 0;
};

// The parts of the local basis change: the acknowledged epoch is the current one; the queries,
// or their priorities, differ from what the remote acknowledged.
bool epoch_unchanged(const sync_controller::LocalBasisChange& b) noexcept;
bool queries_changed(const sync_controller::LocalBasisChange& b) noexcept;
bool priorities_changed(const sync_controller::LocalBasisChange& b) noexcept;

// The update due now, or none. Fails only when the next session-sync marker would overflow.
error::Result<std::optional<FlavorChoice>> choose_update_flavor(const FlavorInputs& in);

// "session_sync", "legacy_epoch_reset", "summary_requests", "summary_response", "diff_sync".
std::string_view update_type_label(record::UpdateFlavor f) noexcept;

// ------------------------------------------------------------------------------------ creation

// What one creation reads besides the session metadata.
struct CreationInputs {
  UpdateCreationOptions options;
  metadata::Transaction* txn = nullptr;
  const metadata::SessionMetadata* session = nullptr;
  const lume_peer_store::sync::SyncStoreInterface* store = nullptr;
  // The remote identity: its permission (compiled and as it is), peer id and wildcard flag.
  auth::PeerPermissions remote_permission;
  std::string remote_peer_id;
  bool remote_is_wildcard = false;
  SessionCache* caches = nullptr;
  auth::Permission local_permission;
  // The current local subscriptions as updates announce them.
  subscription::SyncQuerySet local_subscriptions;
  // What the remote reported it cannot serve.
  subscription::RemoteSubscriptionRestrictions restrictions;
  record::RecordWriter* writer = nullptr;
  // The store's tracker of propagation traces, whose traces travel with the diffs they cover;
  // none sends no traces.
  std::shared_ptr<lume_peer_store::propagation::PropagationTracker> propagation_tracker;
};

// Chooses the update that is due, writes its records and stores what it implies in the
// transaction (which the caller commits or drops): the created update, or none when nothing is
// due or the writer produced no record.
runtime::Task<error::Result<std::optional<CreatedUpdate>>> create_sending_update_ext(CreationInputs in);

}  // namespace zelto::sync_docs::update
