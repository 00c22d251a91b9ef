#pragma once
// Integrating one fully received update file into the local peer: the metadata half and the
// document-store half run side by side over the same file, their results are joined, and the
// store transaction is committed - before the caller commits the metadata transaction, so that
// metadata never claims what the store does not hold. Nothing here decides how the sender is
// answered: the caller turns the result or the error into an Ack or a Nack.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "auth/permissions/compiled_permission.h"
#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/local_subscriptions/local_subscriptions.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/update/integrate/into_metadata.h"
#include "sync_docs/update/integrate/store_sender.h"
#include "time/instant.h"
#include "tlv/io.h"

namespace zelto::sync_docs::update {

// What the session needs next of an integrated file.
struct IntegrationOutcome {
  std::optional<SessionSyncMarker> end_of_session_sync;
  std::optional<SessionSyncMarker> summary_requests_expected;
  std::optional<SessionSyncMarker> summary_requests_enclosed;
  std::uint64_t num_diffs = 0;
  // Those the metadata half found redundant plus those the store did.
  std::uint64_t num_redundant_diffs = 0;
  bool triggers_session_sync = false;
  friend bool operator==(const IntegrationOutcome&, const IntegrationOutcome&) = default;
};

struct IntegrationInputs {
  // The received file's records, read from the start.
  tlv::io::DynRead update_file;
  // Called once every record was read, right before the store commits: the received file's hash
  // check, so that nothing of a damaged file becomes durable. Empty when the caller checked the
  // file before.
  std::function<Result<void>()> check_before_commit;
  const metadata::SessionMetadata* session = nullptr;
  // The session-metadata write transaction; left uncommitted whatever happens.
  metadata::Transaction* txn = nullptr;
  // The remote's compiled permission and peer id, as the session's permission source gives them.
  std::shared_ptr<const auth::PermissionsCheck> remote_permission;
  SessionPeers peers;
  std::shared_ptr<const DocStore> store;
  // The origin of the store write transactions of this integration.
  TxnOriginator origin = TxnOriginator::replication({});
  const local_subscriptions::LocalSubscriptions* local_subscriptions = nullptr;
  protocol::ProtocolVersion protocol = protocol::ProtocolVersion::V27;
  // Present when the protocol trace is on for the session.
  std::unique_ptr<record::RecordTracer> tracer;
  // When the caller started handling the update.
  time::Instant started_at;
  DocStoreTaskParams store_params;
};

// Store commits that take longer are logged as slow.
inline constexpr std::uint64_t kSlowIntegrationCommitMs = 500;
// Whether a store commit of `commit_ms` milliseconds is reported as slow (strictly longer than
// kSlowIntegrationCommitMs).
constexpr bool is_slow_integration_commit(std::uint64_t commit_ms) noexcept {
  return commit_ms > kSlowIntegrationCommitMs;
}

// Called with the store transaction right before it is committed (tests read how long the
// store's writer has been held by then).
using BeforeStoreCommit = std::function<void(StoreWriteTransaction&)>;

runtime::Task<Result<IntegrationOutcome>> integrate_update_without_handling_result(
    IntegrationInputs inputs, BeforeStoreCommit before_store_commit = {});

}  // namespace zelto::sync_docs::update
