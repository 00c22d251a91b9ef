#pragma once
// The metadata half of integrating a received update file: walks the file record by record and
// applies what each record says to the sending peer's session metadata (its epoch and
// subscriptions, per-document summaries and id subscriptions, discard filters, session-sync
// markers, summary requests), after checking the assumptions the sender made about this peer.
// Diffs and propagation traces go on to the document-store task through the sender; nothing comes
// back from it during the walk. What each record does is its reading hook (record_protocol/);
// this is the walk around the hooks: the start, the batched writes and the finish.
//
// Every write goes into the caller's metadata write transaction, which is never committed or
// rolled back here. Writes are gathered per kind and flushed in batches of the backend's batch
// size, with one final flush.
#include <atomic>
#include <cstdint>
#include <optional>

#include "auth/permissions/compiled_permission.h"
#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/local_subscriptions/local_subscriptions.h"
#include "sync_docs/message/values.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/reader.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/update/integrate/store_sender.h"
#include "sync_docs/update/record_protocol/hooks.h"

namespace zelto::sync_docs::update {

using message::SessionSyncMarker;

// What the session needs of the integrated file's metadata.
struct MetadataIntegrationOutcome {
  std::optional<SessionSyncMarker> end_of_session_sync;
  std::optional<SessionSyncMarker> summary_requests_expected;
  std::optional<SessionSyncMarker> summary_requests_enclosed;
  std::uint64_t num_records = 0;
  std::uint64_t num_diffs = 0;
  // Diffs that brought nothing the store lacks and were not handed to it.
  std::uint64_t num_redundant_diffs = 0;
  // The update obliges the local peer to start a new session sync.
  bool triggers_session_sync = false;
  friend bool operator==(const MetadataIntegrationOutcome&, const MetadataIntegrationOutcome&) = default;
};

struct MetadataIntegrationArgs {
  const metadata::SessionMetadata* session = nullptr;
  metadata::Transaction* txn = nullptr;
  record::RecordReader* reader = nullptr;
  protocol::ProtocolVersion protocol = protocol::ProtocolVersion::V27;
  // The remote identity's permission: which documents it may write and read.
  std::shared_ptr<const auth::PermissionsCheck> remote_permission;
  const local_subscriptions::LocalSubscriptions* local_subscriptions = nullptr;
  // Present when the protocol trace is on.
  record::RecordTracer* tracer = nullptr;
  // Raised when the document-store half has failed: the walk stops at the next record, since
  // the update fails with the store's error anyway.
  const std::atomic<bool>* stop = nullptr;
};

// Consumes the sender: it is finished (or dropped, on a failure) before this returns.
runtime::Task<Result<MetadataIntegrationOutcome>> integrate_updates_into_metadata(MetadataIntegrationArgs args,
                                                                                 DocStoreUpdateSender sender);

}  // namespace zelto::sync_docs::update
