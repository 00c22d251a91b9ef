#pragma once
// The session-sync bookkeeping of a session: the directives that travel with every Progress
// message (applied to, and inferred from, the stored session-sync record), whether a new session
// should begin with a session sync, and how the local basis (epoch and subscriptions) changed
// since the remote last acknowledged it. The controller keeps nothing between calls: everything
// it decides is written into the caller's metadata transaction, so a rollback undoes it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/database/session_sync_meta.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/subscription/query_set.h"

namespace zelto::sync_docs::sync_controller {

using message::ExpectSessionSync;
using message::ProgressDirective;
using message::ProgressDirectives;
using message::SendSessionBasis;
using message::SessionSyncMarker;
using protocol::ProtocolVersion;
using subscription::ItemChangeAnalysis;
using subscription::SyncQuerySetChangeAnalysis;

// The three directives a Progress can carry. A SendSessionBasis without a marker is the unmarked
// form: the receiver must send a session sync newer than any it initiated.
inline ProgressDirective send_session_basis_unmarked() { return SendSessionBasis{std::nullopt}; }
inline ProgressDirective send_session_basis(SessionSyncMarker marker) { return SendSessionBasis{marker}; }
inline ProgressDirective expect_session_sync(SessionSyncMarker marker) { return ExpectSessionSync{marker}; }

// How the local basis changed since the remote acknowledged it.
struct LocalBasisChange {
  ItemChangeAnalysis epoch_analysis = ItemChangeAnalysis::Unchanged;
  SyncQuerySetChangeAnalysis subscription_analysis;
  friend bool operator==(const LocalBasisChange&, const LocalBasisChange&) = default;
};

// A session sync that must be satisfied, and whether an offline cleanup has to come first.
struct SessionSyncRequirement {
  SessionSyncMarker marker;
  bool pending_offline_cleanup = false;
  // "SessionSyncRequirement { marker: 5, pending_offline_cleanup: false }"
  std::string debug() const;
  friend bool operator==(const SessionSyncRequirement&, const SessionSyncRequirement&) = default;
};

// Why a new session does or does not begin with a session sync.
struct SessionSyncDecision {
  bool trigger = false;
  // "initial sync", "initiated recent session sync", "no recent diff-bearing update",
  // "received recent diff-bearing update"; empty when the protocol never triggers one.
  std::string_view reason;
  friend bool operator==(const SessionSyncDecision&, const SessionSyncDecision&) = default;
};

class SyncController {
 public:
  // Applies received directives to the session-sync record of `txn`, which the caller commits:
  // whether "must_send_state" changed. The record is written back even when nothing changed. A
  // marker that cannot be followed resets with "monotonic_overflow"; an expectation below the
  // marker this peer awaits resets with "irrecoverable_session" where the protocol cannot say so
  // with a directive.
  static runtime::Task<error::Result<bool>> apply_directives(metadata::Transaction& txn,
                                                             std::span<const ProgressDirective> directives,
                                                             ProtocolVersion version);

  // SendSessionBasis with "must_await_state", when one is stored and the protocol has it.
  static std::optional<ProgressDirective> infer_send_session_basis(const metadata::SessionSyncMeta& meta,
                                                                   ProtocolVersion version);
  // ExpectSessionSync with "must_send_state", when one is stored and the protocol has it; a
  // Progress that carries a Nack (`nack`) has it from an earlier version on.
  static std::optional<ProgressDirective> infer_expect_session_sync(const metadata::SessionSyncMeta& meta,
                                                                    ProtocolVersion version, bool nack);

  // The change of the local basis: the epoch against the acknowledged one, the current local
  // subscriptions against the acknowledged ones (against an empty set when none are stored),
  // their acknowledgement level overriding the comparison where the remote saw less of them.
  static LocalBasisChange analyze_local_basis_change(std::uint64_t current_epoch,
                                                     std::optional<std::uint64_t> acked_epoch,
                                                     const subscription::SyncQuerySet& current,
                                                     const metadata::LocalSubscriptionsWithAck* acked);

  // Whether a session that resumes `meta` begins by sending a session sync. `now_ms` is the wall
  // clock in milliseconds, `last_update_received_ms` the stored time of the last diff-bearing
  // update received, `resync_after_mins` the value of "doc_sync_resync_on_reconnect_mins".
  static SessionSyncDecision should_initiate_session_sync(ProtocolVersion version,
                                                          const std::optional<metadata::SessionSyncMeta>& meta,
                                                          std::optional<std::uint64_t> last_update_received_ms,
                                                          std::uint64_t now_ms, std::uint64_t resync_after_mins);

  // The marker a resumed session's documents peer keeps: the stored "must_await_state", else
  // "last_integrated_complete".
  static std::optional<SessionSyncMarker> resume_marker(const std::optional<metadata::SessionSyncMeta>& meta);
};

// "zelto.replication.remote_session_syncs": the local peer recognised that a session sync from the
// remote was initiated or needed. Counted by the controller ("remote", a received expectation),
// by receipt ("remote", a completed remote session sync) and by the sending trigger ("local", a
// backlog resolved by session sync). Recorded through the one declaration in diagnostics/.
inline constexpr std::string_view kRemoteSessionSyncsMetric = "zelto.replication.remote_session_syncs";
void count_remote_session_sync(std::string_view required_by);

}  // namespace zelto::sync_docs::sync_controller
