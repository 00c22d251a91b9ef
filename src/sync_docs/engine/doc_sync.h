#pragma once
// The doc-sync engine of one instance: what every session with a remote peer shares (the session
// cache of storages by remote peer, the document store and blob store, the local subscriptions
// with their change broadcast, the watch of the remote subscription restrictions, the registry)
// and the making of each session's context over the claimed storage of the pair.
//
// Sessions with the same remote peer never run together: a context holds the peer's storage
// claim for as long as it and then its session live, and a second context for that peer waits
// for it, warning every minute while it does.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "configuration/store.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "sync_docs/documents_peer/components.h"
#include "sync_docs/documents_peer/documents_peer.h"
#include "sync_docs/documents_peer/permission_source.h"
#include "sync_docs/error/machine_error.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/storage/cache.h"
#include "sync_docs/storage/repo.h"
#include "sync_docs/subscription/query_set.h"
#include "sync_docs/update/create/options.h"
#include "sync_docs/wakeup/notifier.h"
#include "text_utils/passphrase.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::sync_docs::engine {

// Everything a session needs before its machine starts, over the claimed storage of the pair.
struct DocSessionContext {
  protocol::ProtocolFlags local_flags;
  protocol::ProtocolFlags remote_flags;
  // The caller's opaque handle, passed through untouched.
  std::shared_ptr<const void> caller_handle;
  // Owns the claimed session storage, and with it the claim.
  documents_peer::DocumentsPeer documents_peer;
  wakeup::DocumentsEventNotifier event_notifier;
  service_registry::ServiceRegistry registry;
  // The `transport` label of the bytes-sent histogram until the session is told its carrier.
  std::string transport_label = "unknown";
  protocol::ProtocolVersion protocol_version;
};

// The remote as the caller knows it: a peer id the local identity source has permissions for, or
// the identity data the remote presented. The documents peer and the event notifier each get a
// permission source of their own from it.
using RemoteIdentity = std::variant<documents_peer::PermissionSource::PeerIdWithIdentitySource,
                                    documents_peer::PermissionSource::IdentityDataWatch>;
documents_peer::PermissionSource permission_source(const RemoteIdentity& remote);

// One session's inputs.
struct SessionRequest {
  RemoteIdentity remote;
  // Both sides' flags as negotiated for this connection.
  protocol::CombinedFlags flags;
  protocol::ProtocolVersion protocol_version = protocol::kNewestProtocolVersion;
  // The caller's setting byte: the CRDT document version the session requires.
  std::uint8_t crdt_document_version = 0;
  documents_peer::DocumentsPeer::SessionHandles session_handles;
  std::shared_ptr<const void> caller_handle;
};

// The engine's part of every session's settings and where session storages live.
struct DocSyncConfig {
  // The root of the session storages (the doc-sync blob store's working directory).
  std::filesystem::path storage_root;
  std::optional<text_utils::Passphrase> passphrase;
  // The engine's setting byte: how a session sync reaches the remote (update::SessionSyncMode).
  std::uint8_t session_sync_mode_setting = 0;
  // How often a session that waits for another session's claim on the same peer says so.
  std::chrono::nanoseconds claim_wait_warning_interval = std::chrono::minutes(1);
};

// Why a context was not made: the storage could not be opened, the remote's wildcard flag could
// not be stored, or resuming the stored state and making the documents peer failed.
using ContextResult = std::expected<DocSessionContext, error::SessionContextCreationError>;

// Summary exchange needs no resources of its own: its shutdown releases nothing.
class SummaryExchangePolicy {
 public:
  runtime::Task<shutdown::Residue> shutdown() const;
};

class DocSync {
 public:
  // `registry` must hold the parameter store and the identity source; the collection-change
  // notifier is used when it is registered.
  DocSync(std::shared_ptr<const documents_peer::DocsComponents> components,
          std::shared_ptr<const local_subscriptions::DocSyncSubscriptions> subscriptions,
          service_registry::ServiceRegistry registry, DocSyncConfig config);
  DocSync(const DocSync&) = delete;
  DocSync& operator=(const DocSync&) = delete;
  ~DocSync();

  // Claims the pair's storage (waiting for an earlier session of the same remote), stores the
  // remote's wildcard flag, resumes the session-sync bookkeeping (a stored state that cannot be
  // resumed empties the storage, and the session starts afresh) and makes the documents peer and
  // the event notifier. On failure the claim is given back before the error is returned.
  runtime::Task<ContextResult> create_session_context(SessionRequest request);

  // The watch the update creation of every session reads.
  void set_remote_subscription_restrictions(subscription::RemoteSubscriptionRestrictions restrictions);

  storage::SessionCache& session_cache() noexcept { return repo_->cache(); }
  // Every session storage of the local peer: locations, listing with status, deletion.
  const std::shared_ptr<storage::SessionStorageRepo>& session_storage_repo() const noexcept { return repo_; }
  const service_registry::ServiceRegistry& registry() const noexcept { return registry_; }
  const std::shared_ptr<const local_subscriptions::DocSyncSubscriptions>& subscriptions() const noexcept {
    return subscriptions_;
  }

  // Shuts the parts down one after another, each awaited before the next and none stopping the
  // rest: the session storages, summary exchange, the local subscriptions, their change
  // broadcast, the engine's shared handles, its registry and its watch.
  runtime::Task<shutdown::Residue> shutdown();

 private:
  std::shared_ptr<storage::SessionStorageRepo> repo_;
  SummaryExchangePolicy summary_exchange_;
  std::shared_ptr<const local_subscriptions::DocSyncSubscriptions> subscriptions_;
  shutdown::UntilShutdown<std::shared_ptr<const documents_peer::DocsComponents>> components_;
  service_registry::ServiceRegistry registry_;
  // The engine's own services (the instance's registry above is only lent to the sessions).
  service_registry::ServiceRegistry own_registry_;
  runtime::watch::Sender<subscription::RemoteSubscriptionRestrictions> engine_watch_;
  DocSyncConfig config_;
};

// Tells the observers of the "data_sync_info" system collection that it changed.
void notify_data_sync_info_change(const zql_shared::CollectionChangeNotifier& notifier);

// The eviction filters of session syncs: none when "enable_selective_eviction_filters" is off,
// else false-positive rate 0.01, at least 100 ids, "selective_eviction_filter_ids_per_query" ids
// per query.
std::optional<update::EvictionFilterPolicy> derive_eviction_filter_policy(const configuration::ParameterStore& params);

}  // namespace zelto::sync_docs::engine
