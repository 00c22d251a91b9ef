/*
 * Creates the next outbound update inside a single metadata write transaction and decides
 * beforehand whether the initial diff limit applies to it. The decision compares the session-sync
 * markers stored in the metadata with the marker the session resumed from. On success the open
 * transaction travels to the caller with the result. On failure it is rolled back first, and if
 * the limit was the cause, a second transaction stores a raised must_await_state. That raised
 * marker is past the resumed one, so it also lifts the limit for later attempts in the same
 * session.
 */
#include "sync_docs/update/create/trigger.h"

#include "auth/identity_source.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "utils/kron.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/documents_peer/documents_peer.h"
#include "sync_docs/sync_controller/sync_controller.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/protocol/gates.h"

namespace zelto::sync_docs::update {

namespace {
constexpr std::string_view kTarget = kTriggerTarget;


// The newer of the two markers that say how far the remote's session syncs got here.
std::optional<SessionSyncMarker> awaited_or_integrated(const metadata::SessionSyncMeta& meta) {
  // The awaited marker wins whenever it is set, without a comparison: awaiting 7 with 9 integrated
  // gives 7.
  return meta.must_await_state ? meta.must_await_state : meta.last_integrated_complete;
}
}  // namespace

error::Result<bool> initial_diff_limit_applies(ProtocolVersion version,
                                               const std::optional<metadata::SessionSyncMeta>& meta,
                                               std::optional<SessionSyncMarker> resume_marker) {
  // Checked before the markers, so a protocol without the limit gets false and cannot fail on a
  // resume marker that has no successor.
  if (!protocol::gates::kInitialDiffLimit.allows(version)) return false;
  const auto reached = meta ? awaited_or_integrated(*meta) : std::nullopt;
  // Nothing awaited or integrated yet, as in a fresh session: the limit applies whatever the
  // resume marker is.
  if (!reached) return true;
  // A marker is stored although the session resumed from none, so any stored marker counts as
  // newer, even 0.
  if (!resume_marker) return false;
  auto next = resume_marker->try_next();
  if (!next) return std::unexpected(error::Error(std::move(next.error())));
  // Less than the successor means not past the resumed marker. With resume marker 7 the bound is
  // 8: a reached marker of 7 keeps the limit, 8 lifts it.
  return *reached < *next;
}

error::Result<SessionSyncMarker> raise_must_await_for_backlog(metadata::SessionSyncMeta& meta) {
  // The 0 stands only when nothing is awaited or integrated. Otherwise the result is one past the
  // known marker: awaiting 4 with 9 integrated gives 5, and only 9 integrated gives 10.
  SessionSyncMarker raised(0);
  if (auto base = awaited_or_integrated(meta)) {
    auto next = base->try_next();
    if (!next) return std::unexpected(error::Error(std::move(next.error())));
    raised = *next;
  }
  // Assigned after the successor is known, so a failure leaves `meta` as it was.
  meta.must_await_state = raised;
  return raised;
}

runtime::Task<error::Result<void>> require_session_sync_for_backlog(const metadata::SessionMetadata& metadata,
                                                                    std::uint32_t diff_limit) {
  auto txn = co_await metadata.write_transaction();
  if (!txn) co_return std::unexpected(error::Error::from(std::move(txn.error())));
  ZLOG_INFO(kTarget, "requesting session sync from remote peer to avoid sending redundant diffs",
            logging::field("diff_limit", diff_limit), logging::field("reason", "significant outbound diff backlog"));
  auto stored = co_await metadata::get_session_sync_meta(*txn);
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  // Defaults are used only when no record exists; one that cannot be read has already returned an
  // error and is not overwritten. Changing the record that was read, rather than a new one, keeps
  // its other fields, such as must_send_state.
  auto meta = stored->value_or(metadata::SessionSyncMeta{});
  auto raised = raise_must_await_for_backlog(meta);
  if (!raised) co_return std::unexpected(std::move(raised.error()));
  if (auto set = co_await metadata::set_session_sync_meta(*txn, meta); !set) {
    co_return std::unexpected(error::Error::from(std::move(set.error())));
  }
  diagnostics::sync_metrics::REMOTE_SESSION_SYNCS.with_labels({metrics::Label("required_by", "local")}).increment(1);
  if (auto done = co_await txn->commit(); !done) co_return std::unexpected(error::Error::from(std::move(done.error())));
  co_return error::Result<void>();
}

}  // namespace zelto::sync_docs::update

namespace zelto::sync_docs::documents_peer {

// Gathers what creation needs, runs it in a span, and returns either the result with its open
// transaction or an error. Any early return before creation drops the uncommitted transaction.
runtime::Task<error::Result<update::CreationResult>> DocumentsPeer::create_sending_update_if_needed(
    record::RecordWriter& writer, update::CreationContext context) {
  using update::kInitialDiffLimitParameter;
  const auto& identity = *registry_.get<auth::identity_source::IdentitySource>();
  // Read under the watch's lock, which is let go before anything is awaited.
  subscription::SyncQuerySet local_set = local_subscriptions_.borrow()->to_sync_queries();

  // This may commit a metadata write of its own, so it finishes before the creation's write
  // transaction is opened.
  if (auto persisted = co_await persist_remote_peer_info(); !persisted) co_return std::unexpected(persisted.error());

  const auto& params = *registry_.get<configuration::ParameterStore>();
  auto options = update::UpdateCreationOptions::derive_from(protocol_, params);

  auto txn = co_await metadata().write_transaction();
  if (!txn) co_return std::unexpected(error::Error::from(std::move(txn.error())));

  std::optional<metadata::SessionSyncMeta> stored_meta;
  if (protocol::gates::kInitialDiffLimit.allows(protocol_.version)) {
    auto stored = co_await metadata::get_session_sync_meta(*txn);
    if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
    stored_meta = std::move(*stored);
  }
  auto applies = update::initial_diff_limit_applies(protocol_.version, stored_meta, resume_marker_);
  if (!applies) co_return std::unexpected(std::move(applies.error()));
  if (*applies) options.initial_diff_limit = params.get<std::uint32_t>(kInitialDiffLimitParameter);
  // Copied out because `options` is moved into the inputs below, while the limit is still needed
  // if creation fails.
  const auto diff_limit = options.initial_diff_limit;

  subscription::RemoteSubscriptionRestrictions restrictions = *engine_watch_.borrow_and_update();
  auth::Permission local_permission = identity->local_permission();

  auto remote = co_await permission_source_.get_remote_permissions(session_cache_->remote_permission);
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  auto remote_id = permission_source_.get_remote_peer_id();
  if (!remote_id) co_return std::unexpected(std::move(remote_id.error()));

  update::CreationInputs in;
  in.options = std::move(options);
  // The inputs only point at the transaction and the writer. Both stay in place until creation has
  // been awaited, and the transaction is moved out only after that.
  in.txn = &*txn;
  in.session = &metadata();
  in.store = components_->sync_store.get();
  in.remote_permission = std::move(*remote);
  in.remote_peer_id = remote_id->to_string();
  in.remote_is_wildcard = permission_source_.is_remote_wildcard();
  in.caches = session_cache_.get();
  in.local_permission = std::move(local_permission);
  in.local_subscriptions = std::move(local_set);
  in.restrictions = std::move(restrictions);
  in.writer = &writer;
  in.propagation_tracker = components_->store.propagation_tracker();
  if (context.index) ZLOG_DEBUG(update::kTriggerTarget, "creating sending update", logging::field("index", context.index->value()));
  auto creation = update::create_sending_update_ext(std::move(in));
  auto created = co_await utils::detail::in_span(logging::Span(logging::Level::Info, "create_sending_update_ext"),
                                                 std::move(creation));
  if (created) co_return update::CreationResult{std::move(*created), std::move(*txn)};

  // Nothing the failed creation stored may survive it.
  if (auto rolled = co_await txn->rollback(); !rolled) co_return std::unexpected(error::Error::from(std::move(rolled.error())));
  // The error is inspected only after the rollback. The session-sync requirement needs a
  // transaction of its own, since a change made in the creation's transaction would have been
  // undone with it.
  const auto* interrupted = created.error().interrupted();
  if (interrupted && *interrupted == error::UpdateFileCreationInterrupted::InitialDiffLimitExceeded) {
    // If storing the requirement fails, that error is returned instead of the limit error. The
    // limit is passed along only to be logged.
    auto required = co_await update::require_session_sync_for_backlog(metadata(), diff_limit.value_or(0));
    if (!required) co_return std::unexpected(std::move(required.error()));
  }
  co_return std::unexpected(std::move(created.error()));
}

}  // namespace zelto::sync_docs::documents_peer
