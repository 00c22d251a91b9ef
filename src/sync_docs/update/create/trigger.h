#pragma once
// The sending-update trigger: the entry through which the outbound side asks for the next update
// file (DocumentsPeer::create_sending_update_if_needed, defined in trigger.cc). It opens the
// metadata write transaction the update is created in, decides whether the update is held to the
// initial diff limit, and hands the created update (or nothing to send) back with that
// transaction still open.
//
// An update that would carry more diffs than the initial limit allows is not sent. Instead the
// local peer requires a session sync from the remote, in a transaction of its own that is
// committed at once, so that a large backlog is settled by exchanging session state rather than
// by sending many possibly redundant diffs; the creation still reports InitialDiffLimitExceeded
// and the caller retries later.
#include <cstdint>
#include <optional>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/database/session_sync_meta.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/update/create/create.h"

namespace zelto::sync_docs::update {

// What the outbound side hands to a creation besides the file's writer.
struct CreationContext {
  // The index the file will have once it is sent; for the logs of the creation.
  std::optional<message::UpdateFileIndex> index;
};

// What the sending trigger hands back: the created update, or none when there was nothing to
// send, and the session-metadata write transaction in which creation stored its own changes,
// still open. The caller commits it once it has recorded the outbound stream; dropping it
// undoes everything the creation stored.
struct CreationResult {
  std::optional<CreatedUpdate> created;
  metadata::Transaction txn;
};

inline constexpr std::string_view kTriggerTarget = "zelto_sync_docs::update::create::trigger";

// The parameter that bounds the diffs of an update held to the initial limit.
inline constexpr std::string_view kInitialDiffLimitParameter = "doc_sync_initial_update_diff_limit";

// Whether the next update is held to the initial diff limit: on protocols that have it, while
// no remote session sync newer than the one the session resumed from (`resume_marker`) has been
// awaited or integrated. Fails when the resume marker has no successor.
error::Result<bool> initial_diff_limit_applies(ProtocolVersion version,
                                               const std::optional<metadata::SessionSyncMeta>& meta,
                                               std::optional<SessionSyncMarker> resume_marker);

// Raises must_await_state past what the session awaits or integrated last (0 when neither),
// which makes the next Progress ask the remote for its session basis.
error::Result<SessionSyncMarker> raise_must_await_for_backlog(metadata::SessionSyncMeta& meta);

// The session sync required after an update exceeded the initial diff limit, in a write
// transaction of its own that is committed here. Nothing is stored when any step fails.
runtime::Task<error::Result<void>> require_session_sync_for_backlog(const metadata::SessionMetadata& metadata,
                                                                    std::uint32_t diff_limit);

}  // namespace zelto::sync_docs::update
