/*
 * Builds a session's peer, moves its progress directives between messages and the metadata
 * database, and takes the peer apart again at the end. Applying directives and recording the
 * wildcard flag each commit a write transaction of their own, while inferring directives only
 * reads. The decisions about directives are left to SyncController; the code here supplies the
 * transaction or the stored record and passes errors on. Dismantling keeps the session storage,
 * and with it the claim, alive past every other member.
 */
#include "sync_docs/documents_peer/documents_peer.h"

#include "auth/identity_source.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "sync_docs/documents_peer/session_cache.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/sync_controller/sync_controller.h"

namespace zelto::sync_docs::documents_peer {
namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::documents_peer";
constexpr std::string_view kDataSyncEnabled = "data_sync_enabled";

}  // namespace

// The initialisers follow the declaration order in the class, which is the order C++ runs them in
// regardless of how they are listed. That order also fixes destruction in reverse, so a new member
// needs its place chosen in the header.
DocumentsPeer::DocumentsPeer(std::shared_ptr<const DocsComponents> components,
                             storage::ClaimedSessionStorage session_storage, protocol::SessionProtocolSettings protocol,
                             LocalSubscriptionsWatch local_subscriptions,
                             std::unique_ptr<update::SessionCache> session_cache, SessionHandles session_handles,
                             service_registry::ServiceRegistry registry, base::PeerPubkey local_peer_id,
                             runtime::watch::Receiver<bool> data_sync_enabled_watch, EngineWatch engine_watch,
                             PermissionSource permission_source,
                             std::optional<message::SessionSyncMarker> resume_marker)
    : resume_marker_(resume_marker),
      engine_watch_(std::move(engine_watch)),
      data_sync_enabled_watch_(std::move(data_sync_enabled_watch)),
      local_peer_id_(std::move(local_peer_id)),
      registry_(std::move(registry)),
      session_handles_(std::move(session_handles)),
      session_cache_(std::move(session_cache)),
      local_subscriptions_(std::move(local_subscriptions)),
      protocol_(std::move(protocol)),
      session_storage_(std::move(session_storage)),
      components_(std::move(components)),
      permission_source_(std::move(permission_source)) {}

// Defaulted here and not in the header, because SessionCache is only forward-declared there and
// destroying the unique_ptr to it needs the complete type from session_cache.h.
DocumentsPeer::DocumentsPeer(DocumentsPeer&&) noexcept = default;
DocumentsPeer::~DocumentsPeer() = default;

runtime::Task<error::Result<DocumentsPeer>> DocumentsPeer::create(
    std::shared_ptr<const DocsComponents> components, storage::ClaimedSessionStorage session_storage,
    protocol::SessionProtocolSettings protocol, LocalSubscriptionsWatch local_subscriptions, EngineWatch engine_watch,
    SessionHandles session_handles,
    service_registry::ServiceRegistry registry, PermissionSource permission_source,
    std::optional<message::SessionSyncMarker> resume_marker) {
  // Both lookups must come before the constructor call below, which moves `registry` away.
  auto data_sync_enabled = registry.get<configuration::ParameterStore>()->watch<bool>(kDataSyncEnabled);
  base::PeerPubkey local_peer_id = (*registry.get<auth::identity_source::IdentitySource>())->peer_id().key;
  DocumentsPeer peer(std::move(components), std::move(session_storage), std::move(protocol),
                     std::move(local_subscriptions), std::make_unique<update::SessionCache>(),
                     std::move(session_handles), std::move(registry), std::move(local_peer_id),
                     std::move(data_sync_enabled), std::move(engine_watch), std::move(permission_source),
                     resume_marker);
  ZLOG_TRACE(kTarget, "documents peer created");
  // The peer is move-only, so it is moved into the result.
  co_return std::move(peer);
}

runtime::Task<error::Result<bool>> DocumentsPeer::apply_directives(
    std::span<const message::ProgressDirective> directives) {
  // Answered before a transaction is opened, so a Progress without directives costs no write.
  if (directives.empty()) co_return false;
  auto txn = co_await metadata().write_transaction();
  if (!txn) co_return std::unexpected(error::Error::from(std::move(txn.error())));
  // On failure the transaction is dropped, which rolls it back.
  auto changed = co_await sync_controller::SyncController::apply_directives(*txn, directives, protocol_.version);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // The answer is returned only after the commit, so a caller that sees true can rely on the
  // change being stored.
  auto committed = co_await txn->commit();
  if (!committed) co_return std::unexpected(error::Error::from(std::move(committed.error())));
  co_return *changed;
}

// Both directives are derived from one read of the record, so they describe the same stored state.
// Nothing is written.
runtime::Task<error::Result<message::ProgressDirectives>> DocumentsPeer::infer_directives(bool nack) {
  auto txn = co_await metadata().read_transaction();
  if (!txn) co_return std::unexpected(error::Error::from(std::move(txn.error())));
  auto stored = co_await metadata::get_session_sync_meta(*txn);
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  // A session that has stored no record yet is treated as one with default values, not as an
  // error.
  const metadata::SessionSyncMeta meta = stored->value_or(metadata::SessionSyncMeta{});
  message::ProgressDirectives directives;
  // Either inference may yield nothing, so the list holds zero to two directives; this one is
  // always placed ahead of the basis.
  if (auto d = sync_controller::SyncController::infer_expect_session_sync(meta, protocol_.version, nack)) {
    directives.push_back(std::move(*d));
  }
  if (auto d = sync_controller::SyncController::infer_send_session_basis(meta, protocol_.version)) {
    directives.push_back(std::move(*d));
  }
  co_return directives;
}

runtime::Task<error::Result<void>> DocumentsPeer::persist_remote_peer_info() {
  // Taken once, so the value compared with the stored flag is the one written, even if the
  // remote's identity changes while this waits on the database.
  const bool wildcard = permission_source_.is_remote_wildcard();
  // The flag nearly always holds this value already: a read spares the received update a commit
  // of its own before its integration.
  {
    // The block ends the read transaction before the write transaction below is opened.
    auto read = co_await metadata().read_transaction();
    if (!read) co_return std::unexpected(error::Error::from(std::move(read.error())));
    auto current = co_await metadata::get_remote_is_wildcard(*read);
    if (!current) co_return std::unexpected(error::Error::from(std::move(current.error())));
    if (*current == wildcard) co_return error::Result<void>{};
  }
  auto txn = co_await metadata().write_transaction();
  if (!txn) co_return std::unexpected(error::Error::from(std::move(txn.error())));
  auto stored = co_await metadata::set_remote_is_wildcard(*txn, wildcard);
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  // Without the commit the new flag would be rolled back when the transaction is dropped.
  auto committed = co_await txn->commit();
  if (!committed) co_return std::unexpected(error::Error::from(std::move(committed.error())));
  co_return error::Result<void>{};
}

// Takes the peer by value, so the caller has to give it up. The storage is moved out first;
// destroying the remaining members then cannot release the claim, which now belongs to `storage`.
storage::ClaimedSessionStorage DocumentsPeer::into_session_storage(DocumentsPeer peer) {
  storage::ClaimedSessionStorage storage(std::move(peer.session_storage_));
  {
    // Everything else goes now, in declaration order; the claim stays with the storage.
    DocumentsPeer rest(std::move(peer));
  }
  return storage;
}

}  // namespace zelto::sync_docs::documents_peer
