/*
 * Builds one session's context with a remote peer over the storage the two share, and shuts the
 * engine down. Opening a context runs in a fixed order: find or open the peer's storage, wait for
 * its claim, commit the remote's wildcard flag, subscribe to store commits, commit the resumed
 * session-sync record, then hand the claim to a new documents peer. The claim travels by move
 * through these steps, so it has one owner at a time, and an early return releases it. The
 * engine's shared components sit behind a holder that refuses to lend them after shutdown, which
 * stops new contexts from being made.
 */
#include "sync_docs/engine/doc_sync.h"

#include <utility>
#include <vector>

#include "auth/identity_source.h"
#include "configuration/service_names.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/select.h"
#include "sync_docs/cause/dyn.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/protocol/gates.h"
#include "sync_docs/sync_controller/sync_controller.h"
#include "time/backend.h"
#include "types/ids/peer_id.h"

namespace zelto::sync_docs::engine {
namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::engine";

using error::SessionContextCreationError;
using CreationKind = SessionContextCreationError::Kind;

// Takes only `error::Error`; the storage error and the refused borrow are other types and are
// wrapped where they occur.
SessionContextCreationError creation_error(CreationKind kind, error::Error e) {
  return SessionContextCreationError(kind, error::wrap(std::move(e)));
}

// A registry without a notifier is a valid setup, and the change then goes untold.
void notify_if_registered(const service_registry::ServiceRegistry& registry) {
  if (auto notifier = registry.try_get<zql_shared::CollectionChangeNotifier>()) notify_data_sync_info_change(*notifier);
}

// A marker of 5 reads "Some(5)", so a marker of 0 stays distinct from an absent one, "None".
std::string marker_text(const std::optional<message::SessionSyncMarker>& m) {
  return m ? "Some(" + std::to_string(m->value()) + ")" : "None";
}

// The record as the trace line shows it: the markers, and of the last initiated session sync its
// marker and time.
std::string sync_meta_text(const metadata::SessionSyncMeta& m) {
  std::string initiated = "None";
  if (m.last_initiated) {
    // A sync started with marker 4 in epoch 0 and no recorded time reads
    // "Some(LastInitiatedSessionSync { marker: 4, epoch: 0, local_time: None })".
    initiated = "Some(LastInitiatedSessionSync { marker: " + std::to_string(m.last_initiated->marker.value()) +
                ", epoch: " + std::to_string(m.last_initiated->epoch) + ", local_time: " +
                (m.last_initiated->local_time ? "Some(" + std::to_string(*m.last_initiated->local_time) + ")" : "None") +
                " })";
  }
  return "SessionSyncMeta { must_send_state: " + marker_text(m.must_send_state) +
         ", must_await_state: " + marker_text(m.must_await_state) +
         ", last_integrated_complete: " + marker_text(m.last_integrated_complete) + ", last_initiated: " + initiated +
         ", send_summary_requests: " + marker_text(m.send_summary_requests) +
         ", await_summary_requests: " + marker_text(m.await_summary_requests) + " }";
}

// The open storage of the pair: the one a live party published, or opened here under the claim
// lock (a corrupt metadata database is recreated once).
runtime::Task<std::expected<std::shared_ptr<storage::ClaimableSessionStorage>, storage::StorageError>> open_storage(
    const storage::CachedSession& cached, std::shared_ptr<const storage::SessionStorageConfig> config,
    service_registry::ServiceRegistry registry) {
  // Yields either a storage that is already open or the claim under which this caller may open it.
  // `got` is a local of the coroutine, so the claim stays held through the whole of the open
  // below.
  auto got = co_await cached.get_storage_or_claim();
  if (got.is_storage()) co_return std::move(*got.storage());
  // The claim taken to open the storage is let go on return; the session claims it afresh.
  co_return co_await cached.open_storage_with_corruption_recovery(std::move(config), *got.claim(), std::move(registry));
}

// Says every `interval` that the claim is still held by someone else; ends only when abandoned
// or after a day of warnings (the caller then waits on without them).
runtime::Task<void> warn_while_waiting(std::string peer, std::chrono::nanoseconds interval) {
  // The limit counts intervals, not time: at the default interval of one minute, 1440 warnings
  // fill a day, while an interval of 10 seconds would use them up after four hours.
  constexpr int kMaxWarnings = 24 * 60;
  for (int waited = 1; waited <= kMaxWarnings; ++waited) {
    auto delay = time::delay_for(interval);
    // The wait comes before the warning, so a claim that frees up within the first interval leaves
    // no warning at all. A wait that reports no wake-up ends the loop quietly.
    auto woke = co_await delay.wait();
    if (!woke) co_return;
    ZLOG_WARN(kTarget, "waiting for the session storage of a peer held by another session",
              logging::field("peer", peer), logging::field("waited_intervals", waited));
  }
}

// The claim as a value select can hold.
runtime::Task<std::unique_ptr<storage::ClaimedSessionStorage>> claim_boxed(
    std::shared_ptr<storage::ClaimableSessionStorage> storage) {
  co_return std::make_unique<storage::ClaimedSessionStorage>(co_await storage->claim());
}

// The storage claimed by this session, once every earlier session of the pair let go.
runtime::Task<storage::ClaimedSessionStorage> claim_storage(std::shared_ptr<storage::ClaimableSessionStorage> storage,
                                                            std::string peer, std::chrono::nanoseconds interval) {
  // An unclaimed storage is taken at once, with neither a log line nor a timer.
  if (auto claimed = storage->try_claim()) co_return std::move(*claimed);
  ZLOG_DEBUG(kTarget, "session storage is claimed by another session; waiting", logging::field("peer", peer));
  auto claim = claim_boxed(storage);
  auto warn = warn_while_waiting(std::move(peer), interval);
  // Whichever finishes first ends the race. Normally that is the claim; the warning task finishes
  // first only when its timer fails to wake it or its warnings run out.
  auto raced = co_await runtime::select(std::move(claim), std::move(warn));
  // The first test asks whether the claim won the race, the second whether it carries a storage.
  // The claim is then moved out of its box to the caller.
  if (raced.first && *raced.first) co_return std::move(**raced.first);
  co_return co_await storage->claim();
}

// Resumes the session-sync bookkeeping in its own committed transaction: the stored record (or
// none), with "must_send_state" raised when this session begins with a session sync.
runtime::Task<error::Result<std::optional<metadata::SessionSyncMeta>>> resume_session_sync(
    const storage::ClaimedSessionStorage& claimed, protocol::ProtocolVersion version, std::uint64_t resync_after_mins) {
  // The read, the decision and the raised marker share one write transaction, so the record cannot
  // change between being read and being written back. An error return leaves before the commit.
  auto txn = co_await claimed.storage()->metadata()->write_transaction();
  if (!txn) co_return std::unexpected(error::Error::from(std::move(txn.error())));
  auto stored = co_await metadata::get_session_sync_meta(*txn);
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  std::optional<metadata::SessionSyncMeta> meta = std::move(*stored);
  // Logged before the decision, so the trace shows the record as it was stored, without a marker
  // raised further down.
  if (meta) ZLOG_TRACE(kTarget, "resuming session sync controller", logging::field("sync_meta", sync_meta_text(*meta)));

  // The time of the last diff-bearing update only matters once a session sync was initiated.
  std::optional<std::uint64_t> last_update_received;
  // When the version gate is closed or no sync was ever initiated, the stored time is not read, so
  // a malformed value there goes unnoticed and cannot force a reset.
  if (protocol::gates::kSessionSyncOnResume.allows(version) && meta && meta->last_initiated) {
    auto read = co_await metadata::get_last_update_received_time(*txn);
    if (!read) co_return std::unexpected(error::Error::from(std::move(read.error())));
    last_update_received = *read;
  }
  // The times are in milliseconds and the threshold is in minutes. A record whose last sync began
  // 361 minutes ago with no update since triggers a new sync in the tests, while one from 359
  // minutes ago does not.
  const auto decision = sync_controller::SyncController::should_initiate_session_sync(
      version, meta, last_update_received, time::wall_clock(), resync_after_mins);
  if (decision.trigger) {
    // A storage with no record starts from an empty one. Raising the marker then gives 0, while a
    // record whose last initiated marker is 4 gives 5.
    metadata::SessionSyncMeta record = meta.value_or(metadata::SessionSyncMeta{});
    auto raised = record.require_must_send(/*required_by_remote=*/false);
    if (!raised) co_return std::unexpected(error::Error(std::move(raised.error())));
    auto stored_record = co_await metadata::set_session_sync_meta(*txn, record);
    if (!stored_record) co_return std::unexpected(error::Error::from(std::move(stored_record.error())));
    meta = std::move(record);
  }
  // Commits even when nothing was raised. The record is returned only after this succeeds, so the
  // caller never resumes from a marker that was not stored.
  auto committed = co_await txn->commit();
  if (!committed) co_return std::unexpected(error::Error::from(std::move(committed.error())));
  co_return meta;
}

// The repository of the engine's session storages, under the local peer of the identity source.
std::shared_ptr<storage::SessionStorageRepo> make_repo(const documents_peer::DocsComponents& components,
                                                       const service_registry::ServiceRegistry& registry,
                                                       const DocSyncConfig& config) {
  // The local peer and site ids taken here apply to every storage of the repository, so the engine
  // cannot be built without them and a missing source panics instead of returning an error.
  auto identity = registry.try_get<auth::identity_source::IdentitySource>();
  if (!identity) zelto::panic("the doc-sync engine was built without an identity source");
  return std::make_shared<storage::SessionStorageRepo>(storage::SessionStorageRepo::Parts{
      .local_peer_id = (*identity)->peer_id(),
      .local_site_id = (*identity)->current_site_id(),
      .local_peer_storage_root = config.storage_root,
      .blob_store = components.blob_store,
      .service_registry = registry,
      .passphrase = config.passphrase,
  });
}

}  // namespace

// Visits by const reference and builds a new source from whichever form is held, so the same
// `remote` can serve several calls.
documents_peer::PermissionSource permission_source(const RemoteIdentity& remote) {
  return std::visit([](const auto& form) { return documents_peer::PermissionSource(form); }, remote);
}

runtime::Task<shutdown::Residue> SummaryExchangePolicy::shutdown() const { co_return shutdown::Residue(); }

// Members are initialised in the order the class declares them. `repo_` comes first and reads
// `components`, `registry` and `config` before the later members move them away, so declaring it
// further down would hand `make_repo` emptied arguments. Of the watch channel only the sender is
// kept; each session subscribes for a receiver of its own.
DocSync::DocSync(std::shared_ptr<const documents_peer::DocsComponents> components,
                 std::shared_ptr<const local_subscriptions::DocSyncSubscriptions> subscriptions,
                 service_registry::ServiceRegistry registry, DocSyncConfig config)
    : repo_(make_repo(*components, registry, config)),
      subscriptions_(std::move(subscriptions)),
      components_(std::move(components)),
      registry_(std::move(registry)),
      engine_watch_(runtime::watch::channel<subscription::RemoteSubscriptionRestrictions>({}).first),
      config_(std::move(config)) {}

DocSync::~DocSync() = default;

// Sessions already running see the new value through the receivers they got when their documents
// peer was created; no context has to be rebuilt.
void DocSync::set_remote_subscription_restrictions(subscription::RemoteSubscriptionRestrictions restrictions) {
  engine_watch_.send_replace(std::move(restrictions));
}

// The error kind tells the stage that failed: `DocStoreAccess` for an engine already shut down,
// `Storage` for opening, `SaveSessionInfo` for the wildcard flag, and `DocumentsPeerCreation` for
// an unreadable remote peer id, the resume step and the documents peer itself.
runtime::Task<ContextResult> DocSync::create_session_context(SessionRequest request) {
  auto remote = permission_source(request.remote);
  auto remote_id = remote.get_remote_peer_id();
  if (!remote_id) co_return std::unexpected(creation_error(CreationKind::DocumentsPeerCreation, std::move(remote_id.error())));
  // Fails once `components_` has been shut down, before any storage is opened or claimed.
  auto borrowed = components_.try_borrow_to("create a doc-sync session context");
  if (!borrowed) {
    co_return std::unexpected(SessionContextCreationError(CreationKind::DocStoreAccess, error::wrap(borrowed.error())));
  }
  // Copies the shared pointer, so the components outlive the waits below, which can be long when
  // another session holds the claim.
  const std::shared_ptr<const documents_peer::DocsComponents> components = **borrowed;
  const types::PeerId remote_peer{*remote_id};
  const std::string remote_text = types::FullPeerId{remote_peer}.to_string();

  auto cached = co_await repo_->cache().get_or_create_cached(remote_peer);
  auto config = repo_->session_storage_config(remote_peer);
  auto storage = co_await open_storage(cached, config, registry_);
  if (!storage) {
    co_return std::unexpected(SessionContextCreationError(CreationKind::Storage, error::wrap(std::move(storage.error()))));
  }
  // Sent before the wait for the claim, so observers hear of the open storage even while this
  // session queues behind another.
  notify_if_registered(registry_);

  // From here on every return without a context drops the claim, which gives it back.
  storage::ClaimedSessionStorage claimed =
      co_await claim_storage(*storage, remote_text, config_.claim_wait_warning_interval);
  // The status is set before the notification, so an observer that looks again on being told finds
  // `Connected`.
  claimed.set_status(storage::SyncSessionStatus::Connected);
  if (const auto& notifier = claimed.storage()->data_sync_info_notifier()) notify_data_sync_info_change(*notifier);

  {
    // The block ends this transaction before `resume_session_sync` opens its own write transaction
    // on the same metadata.
    auto txn = co_await claimed.storage()->metadata()->write_transaction();
    if (!txn) co_return std::unexpected(creation_error(CreationKind::SaveSessionInfo, error::Error::from(std::move(txn.error()))));
    auto stored = co_await metadata::set_remote_is_wildcard(*txn, remote.is_remote_wildcard());
    if (!stored) {
      co_return std::unexpected(creation_error(CreationKind::SaveSessionInfo, error::Error::from(std::move(stored.error()))));
    }
    auto committed = co_await txn->commit();
    if (!committed) {
      co_return std::unexpected(creation_error(CreationKind::SaveSessionInfo, error::Error::from(std::move(committed.error()))));
    }
  }

  // Taken before anything is resumed, so that no commit made meanwhile goes unnoticed.
  auto commits = co_await components->sync_store->get_lossy_commit_event_receiver();

  const auto& params = *registry_.get<configuration::ParameterStore>();
  auto resumed = co_await resume_session_sync(claimed, request.protocol_version,
                                              params.get<configuration::Minutes>("doc_sync_resync_on_reconnect_mins").count);
  if (!resumed) {
    // Only errors marked as needing a reset lead to the storage being emptied. Others, such as a
    // failed commit without that mark, are returned and leave the stored state in place.
    if (resumed.error().reset_required() == nullptr) {
      co_return std::unexpected(creation_error(CreationKind::DocumentsPeerCreation, std::move(resumed.error())));
    }
    ZLOG_INFO(kTarget, "resetting local session metadata to avoid unintended behavior",
              logging::field("error", resumed.error().message()));
    auto cleared = co_await claimed.clear();
    if (!cleared) {
      auto e = error::Error::unexpected_failure(
          error::dyn_error("failed to reset session storage: " + cleared.error().message()));
      co_return std::unexpected(creation_error(CreationKind::DocumentsPeerCreation, std::move(e)));
    }
    // An emptied storage is a fresh one: it gets the decision a fresh storage gets.
    resumed = co_await resume_session_sync(claimed, request.protocol_version,
                                           params.get<configuration::Minutes>("doc_sync_resync_on_reconnect_mins").count);
    // There is one retry only: a second failure is returned whatever its kind, so a storage that
    // keeps failing cannot loop.
    if (!resumed) co_return std::unexpected(creation_error(CreationKind::DocumentsPeerCreation, std::move(resumed.error())));
  }
  // Computed from the record as committed, including a marker raised just now or the state after a
  // reset.
  const auto marker = sync_controller::SyncController::resume_marker(*resumed);

  update::SessionProtocolSettings settings;
  settings.flags = request.flags;
  settings.version = request.protocol_version;
  // The session's three setting bytes: its files are always compressed, the engine says how a
  // session sync reaches the remote, the caller which document version it requires.
  settings.record_writer_setting = 1;
  settings.session_sync_mode_setting = config_.session_sync_mode_setting;
  settings.crdt_document_version = request.crdt_document_version;
  // Takes over the claim and the first permission source; neither `claimed` nor `remote` may be
  // used after this call.
  auto peer = co_await documents_peer::DocumentsPeer::create(
      components, std::move(claimed), settings, subscriptions_->manager().watch(), engine_watch_.subscribe(),
      std::move(request.session_handles), registry_, std::move(remote), marker);
  if (!peer) co_return std::unexpected(creation_error(CreationKind::DocumentsPeerCreation, std::move(peer.error())));

  ZLOG_TRACE(kTarget, "documents peer created", logging::field("peer", remote_text));
  // `remote` has been moved into the peer, so the notifier gets a second source built from the
  // request, which still holds the identity.
  wakeup::DocumentsEventNotifier notifier(std::move(commits), subscriptions_->local_subscription_changes(),
                                          permission_source(request.remote));
  // The fields are filled by position and must keep the order in which `DocSessionContext`
  // declares them.
  co_return DocSessionContext{request.flags.local,
                              request.flags.remote,
                              std::move(request.caller_handle),
                              std::move(*peer),
                              std::move(notifier),
                              registry_,
                              "unknown",
                              request.protocol_version};
}

// A part's leftovers do not stop the sequence: each residue is collected and all are returned
// together. Once `components_` is shut down, `create_session_context` fails at its borrow.
runtime::Task<shutdown::Residue> DocSync::shutdown() {
  std::vector<shutdown::Residue> residues;
  residues.push_back(co_await repo_->shutdown());
  residues.push_back(co_await summary_exchange_.shutdown());
  // The subscriptions own their change broadcast; the shutdown of a channel end does nothing.
  residues.push_back(co_await subscriptions_->shutdown());
  residues.push_back(shutdown::Residue());
  residues.push_back(co_await components_.shutdown());
  // Only the engine's own registry is closed here; `registry_` belongs to the instance and stays
  // open.
  residues.push_back(co_await own_registry_.shutdown());
  // Stands for the restrictions watch, whose sender has nothing to wait for.
  residues.push_back(shutdown::Residue());
  co_return shutdown::Residue::hold(std::move(residues));
}

void notify_data_sync_info_change(const zql_shared::CollectionChangeNotifier& notifier) {
  notifier.notify(std::string(zql_shared::system_collections::kDataSyncInfo));
}

std::optional<update::EvictionFilterPolicy> derive_eviction_filter_policy(const configuration::ParameterStore& params) {
  // The session settings are left at their defaults, so the result varies with the parameters
  // alone. With the filters switched on and 7 ids per query it is {0.01, 100, 7}.
  return update::UpdateCreationOptions::derive_from(update::SessionProtocolSettings{}, params).eviction_filter;
}

}  // namespace zelto::sync_docs::engine
