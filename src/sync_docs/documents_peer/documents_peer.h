#pragma once
// The per-session object through which the session states reach the update machinery: the
// directives of every Progress message, the creation of the next update file, the receipt of a
// complete one and the Ack or Nack of a sent one all go through it. It owns the claimed session
// storage (and with it the claim), the permission source and the session's memo of compiled
// subscriptions and permissions; it shares the document store, the registry and the watches with
// the rest of the instance.
//
// Where each member is defined:
//   create, apply_directives, infer_directives, persist_remote_peer_info, into_session_storage
//                                          documents_peer/documents_peer.cc
//   create_sending_update_if_needed        update/create/trigger.cc   (CreationContext, CreationResult
//                                                                      in update/create/trigger.h)
//   update_received                        update/integrate/receive.cc (UpdateReceipt, MaybeTransaction
//                                                                      in update/integrate/receive.h)
//   update_acked, update_nacked            update/ack/
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/peer_pubkey.h"
#include "limited_text/limited_text.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "sync_docs/documents_peer/components.h"
#include "sync_docs/documents_peer/permission_source.h"
#include "sync_docs/error/error.h"
#include "sync_docs/local_subscriptions/local_subscriptions.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/stream_meta.h"
#include "sync_docs/protocol/session_settings.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/storage/layout.h"
#include "sync_docs/storage/session_storage.h"
#include "sync_docs/subscription/query_set.h"
#include "utils/kron.h"

namespace zelto::sync_docs::record {
class RecordWriter;
}  // namespace zelto::sync_docs::record

namespace zelto::sync_docs::update {
// session_cache.h: the four memos of compiled local and remote subscriptions and
// permissions of one session.
class SessionCache;
// update/create/trigger.h: what the outbound side hands to creation, and the created update (or
// nothing to send) with its still-open metadata write transaction.
struct CreationContext;
struct CreationResult;
// update/integrate/receive.h: what to answer the sender, and the metadata write transaction the
// receipt leaves open (or none).
class UpdateReceipt;
class MaybeTransaction;
}  // namespace zelto::sync_docs::update

namespace zelto::sync_docs::documents_peer {

// A sent file's companion as a check made ahead of its Ack found it. Only the Ack's code, which
// makes the check, reads it: the companion's format stays with the updates above this folder.
struct CompanionFinding;
struct DropCompanionFinding {
  void operator()(CompanionFinding* finding) const noexcept;
};
// The check made ahead of an Ack: its finding, none when the companion was refused or could not
// be read (the Ack then checks it again).
using CompanionCheck = utils::KronTaskHandle<std::unique_ptr<CompanionFinding, DropCompanionFinding>>;

class DocumentsPeer {
 public:
  // Three handles of the session's caller, passed through untouched; nothing here reads them.
  struct SessionHandles {
    std::shared_ptr<const void> first;
    std::shared_ptr<const void> second;
    std::shared_ptr<const void> third;
  };
  // The remote subscription restrictions the engine reports; creation reads the current value
  // and marks it seen, so that a later change is noticed.
  using EngineWatch = runtime::watch::Receiver<subscription::RemoteSubscriptionRestrictions>;
  using LocalSubscriptionsWatch = runtime::watch::Receiver<local_subscriptions::LocalSubscriptions>;

  // Builds the peer over a claimed storage. Looks the parameter store up for a watch of
  // "data_sync_enabled" and the identity source for the local peer id (both must be registered).
  // `resume_marker` is what the resume of the session-sync bookkeeping fixed (see
  // sync_controller::SyncController::resume_marker); the session context computes it.
  static runtime::Task<error::Result<DocumentsPeer>> create(
      std::shared_ptr<const DocsComponents> components, storage::ClaimedSessionStorage session_storage,
      protocol::SessionProtocolSettings protocol, LocalSubscriptionsWatch local_subscriptions,
      EngineWatch engine_watch, SessionHandles session_handles,
      service_registry::ServiceRegistry registry, PermissionSource permission_source,
      std::optional<message::SessionSyncMarker> resume_marker);

  DocumentsPeer(DocumentsPeer&&) noexcept;
  DocumentsPeer& operator=(DocumentsPeer&&) = delete;
  ~DocumentsPeer();

  // ---- directives

  // Applies the directives of a received Progress in one metadata write transaction, committed
  // when the controller accepted them; whether "must_send_state" changed. An empty list opens no
  // transaction and answers false.
  runtime::Task<error::Result<bool>> apply_directives(std::span<const message::ProgressDirective> directives);
  // The directives of the next Progress, read from the stored session-sync record: at most an
  // ExpectSessionSync, then a SendSessionBasis. `nack` is set when that Progress carries a Nack.
  runtime::Task<error::Result<message::ProgressDirectives>> infer_directives(bool nack);

  // ---- updates (defined beside the update machinery, see the top of this file)

  // The next update file's records into `writer`: created, or nothing to send, each with the
  // open metadata write transaction the caller commits after recording its outbound stream.
  runtime::Task<error::Result<update::CreationResult>> create_sending_update_if_needed(record::RecordWriter& writer,
                                                                                       update::CreationContext context);
  // Integrates a complete received file and answers Ack or Nack, with the transaction (if any)
  // that the inbound side commits with its own stream state.
  runtime::Task<error::Result<std::pair<update::UpdateReceipt, update::MaybeTransaction>>> update_received(
      const storage::UpdateFile& received);
  // The remote acknowledged the sent file, whose hash record `checksum` was stored when it was
  // made: its companion is read, or, without a companion of that file, the file itself through the
  // verifying reader. The directives that came with the Ack are applied first. The transaction is
  // left open.
  //
  // `early`, when given, is the check of the companion started while the Ack was awaited: its
  // companion is taken when the companion's bytes are still the ones it checked, and the
  // companion is checked again otherwise.
  runtime::Task<error::Result<metadata::Transaction>> update_acked(
      const storage::UpdateFile& sent, const metadata::Checksum& checksum,
      std::span<const message::ProgressDirective> directives, std::optional<CompanionCheck> early = std::nullopt);
  // Starts the check of the sent file's companion that its Ack makes, so that it runs while the
  // Ack is awaited instead of after it; dropping the handle ends it.
  static CompanionCheck start_companion_check(const storage::UpdateFile& sent, const metadata::Checksum& checksum);
  // The remote refused the sent file; `reason` is only logged.
  runtime::Task<error::Result<metadata::Transaction>> update_nacked(
      limited_text::LimitedText reason, std::span<const message::ProgressDirective> directives);

  // ---- remote identity and storage

  // Stores whether the remote is a wildcard, in its own committed transaction, so that the stored
  // flag follows the remote's current identity before every update is created or integrated; a
  // flag that already holds the value is left as it is, without a transaction to write.
  runtime::Task<error::Result<void>> persist_remote_peer_info();
  // Ends the peer and hands its storage back with the claim still held (the disabled state
  // erases it so); every other part is released first, in the order they are declared below.
  static storage::ClaimedSessionStorage into_session_storage(DocumentsPeer peer);

  // ---- what the update machinery reads

  const std::shared_ptr<const DocsComponents>& components() const noexcept { return components_; }
  const storage::ClaimedSessionStorage& session_storage() const noexcept { return session_storage_; }
  // The session's metadata database (every metadata transaction of a session opens on it).
  const metadata::SessionMetadata& metadata() const noexcept { return *session_storage_.storage()->metadata(); }
  const protocol::CombinedFlags& protocol_flags() const noexcept { return protocol_.flags; }
  protocol::ProtocolVersion protocol_version() const noexcept { return protocol_.version; }
  // The negotiated flags and version with the session's setting bytes (record writer, session-sync
  // mode, required document version).
  const protocol::SessionProtocolSettings& protocol_settings() const noexcept { return protocol_; }
  const LocalSubscriptionsWatch& local_subscriptions() const noexcept { return local_subscriptions_; }
  update::SessionCache& session_cache() noexcept { return *session_cache_; }
  const SessionHandles& session_handles() const noexcept { return session_handles_; }
  const service_registry::ServiceRegistry& registry() const noexcept { return registry_; }
  const base::PeerPubkey& local_peer_id() const noexcept { return local_peer_id_; }
  const runtime::watch::Receiver<bool>& data_sync_enabled_watch() const noexcept { return data_sync_enabled_watch_; }
  EngineWatch& engine_watch() noexcept { return engine_watch_; }
  PermissionSource& permission_source() noexcept { return permission_source_; }
  const PermissionSource& permission_source() const noexcept { return permission_source_; }
  // The stored "must_await_state" when the peer was created, else "last_integrated_complete".
  std::optional<message::SessionSyncMarker> resume_marker() const noexcept { return resume_marker_; }

 private:
  DocumentsPeer(std::shared_ptr<const DocsComponents> components, storage::ClaimedSessionStorage session_storage,
                protocol::SessionProtocolSettings protocol,
                LocalSubscriptionsWatch local_subscriptions, std::unique_ptr<update::SessionCache> session_cache,
                SessionHandles session_handles, service_registry::ServiceRegistry registry,
                base::PeerPubkey local_peer_id, runtime::watch::Receiver<bool> data_sync_enabled_watch,
                EngineWatch engine_watch, PermissionSource permission_source,
                std::optional<message::SessionSyncMarker> resume_marker);

  // Declared last to first: members are destroyed in reverse, so the permission source goes
  // first and the engine watch last, and the storage claim is let go only after the permission
  // source and the components.
  std::optional<message::SessionSyncMarker> resume_marker_;
  EngineWatch engine_watch_;
  runtime::watch::Receiver<bool> data_sync_enabled_watch_;
  base::PeerPubkey local_peer_id_;
  service_registry::ServiceRegistry registry_;
  SessionHandles session_handles_;
  std::unique_ptr<update::SessionCache> session_cache_;
  LocalSubscriptionsWatch local_subscriptions_;
  protocol::SessionProtocolSettings protocol_;
  storage::ClaimedSessionStorage session_storage_;
  std::shared_ptr<const DocsComponents> components_;
  PermissionSource permission_source_;
};

}  // namespace zelto::sync_docs::documents_peer
