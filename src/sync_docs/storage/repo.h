// The session storage repository of the doc-sync engine: where every session storage of the local
// peer lives, the session cache that knows which exist and which a live session holds, the
// listing of stored sessions with their status, deletion of storages nobody uses and the pruning
// of cache entries whose storage is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/storage/cache.h"
#include "sync_docs/storage/error.h"
#include "sync_docs/storage/layout.h"
#include "sync_docs/storage/status.h"
#include "text_utils/passphrase.h"
#include "types/ids/peer_id.h"

namespace zelto::sync_docs::storage {

class SessionStorageRepo;

// The part of a dormant session's status that its metadata holds, read in `txn`. Values that do
// not decode leave only their own item absent; a backend failure ends the reading.
runtime::Task<std::expected<DerivedSessionState, StorageError>> derive_session_state(metadata::Transaction& txn);

// One listed session: the remote peer with its status, or the backend error that kept its
// dormant metadata from being read.
struct SessionStreamItem {
  types::PeerId remote;
  std::expected<SessionStatusInfo, StorageError> status;
};

// The stored sessions one after another, each computed when asked for. The first call takes the
// peers in the cache at that moment (filling the cache from disk the first time any listing
// runs); an entry that left the cache meanwhile is skipped. The repository must outlive the
// stream.
class SessionStream {
 public:
  explicit SessionStream(const SessionStorageRepo* repo) : repo_(repo) {}

  // The next session; none at the end.
  runtime::Task<std::optional<SessionStreamItem>> next();

 private:
  const SessionStorageRepo* repo_;
  std::optional<std::vector<types::PeerId>> remotes_;
  std::size_t next_ = 0;
};

class SessionStorageRepo {
 public:
  struct Parts {
    types::PeerId local_peer_id;
    // As the identity source reported it when the repository was built; nothing here reads it.
    std::optional<std::uint64_t> local_site_id;
    // The persistence directory's "zelto_replication" entry.
    std::filesystem::path local_peer_storage_root;
    // The doc-sync blob store, over the same root.
    blob_storage::DynamicBlobStore blob_store;
    // Source of the optional collection-change notifier and of the parameters.
    service_registry::ServiceRegistry service_registry;
    // The key of every metadata database when the instance encrypts its data at rest.
    std::optional<text_utils::Passphrase> passphrase;
  };

  explicit SessionStorageRepo(Parts parts);
  SessionStorageRepo(const SessionStorageRepo&) = delete;
  SessionStorageRepo& operator=(const SessionStorageRepo&) = delete;

  const types::PeerId& local_peer_id() const noexcept { return local_peer_id_; }
  const std::optional<std::uint64_t>& local_site_id() const noexcept { return local_site_id_; }
  const std::filesystem::path& local_peer_storage_root() const noexcept { return local_peer_storage_root_; }
  const blob_storage::DynamicBlobStore& blob_store() const noexcept { return blob_store_; }
  SessionCache& cache() const noexcept { return *cache_; }
  const std::shared_ptr<SessionCache>& cache_ptr() const noexcept { return cache_; }
  const service_registry::ServiceRegistry& service_registry() const noexcept { return service_registry_; }

  // Where the storage of `remote` lives; both ids in their full text form.
  std::shared_ptr<const SessionStorageConfig> session_storage_config(const types::PeerId& remote) const;

  // Deletes the storage of `remote` when the cache knows it, no session claims it and no storage
  // object keeps it open; then drops the entry if nothing refers to it. Never fails: the outcome
  // is logged, and a deletion tells the data_sync_info collection.
  runtime::Task<void> attempt_delete_session(types::PeerId remote) const;

  // Drops the cache entry of `remote` when nothing else refers to it and its database is gone; an
  // entry whose database is still there, or cannot be looked for, becomes a fresh default one.
  runtime::Task<void> remove_if_unreferenced(types::PeerId remote) const;

  // Every stored session with its status. The first listing fills the cache from the
  // directories on disk, under the cache's write lock; entries whose database is gone are pruned
  // on the way.
  SessionStream session_stream() const { return SessionStream(this); }

  // The peers a listing goes through, the cache filled from disk first when no listing has yet.
  runtime::Task<std::vector<types::PeerId>> listed_remotes() const;

  // The status of one cached session: its published derived state, or the one read now from a
  // dormant session's metadata. None when it has no metadata database.
  runtime::Task<std::optional<std::expected<SessionStatusInfo, StorageError>>> get_session_status_info(
      const CachedSession& session, const types::PeerId& remote) const;

  // The open storage of one cached session, opened here (with corruption recovery) when its
  // database exists; none when it does not.
  runtime::Task<std::expected<std::shared_ptr<ClaimableSessionStorage>, StorageError>> get_or_open_storage(
      const CachedSession& session, const types::PeerId& remote) const;

  // Tells the data_sync_info collection, when a collection-change notifier is registered.
  void notify_data_sync_info_change() const;

  // Shuts the blob store, then the session cache down. The service registry is the instance's and
  // is not shut down here.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  // The remote peer ids found on disk: the directories under the local peer's directory of the
  // blob store and those under the metadata root.
  runtime::Task<std::vector<types::PeerId>> get_refresh_ids() const;

  types::PeerId local_peer_id_;
  std::optional<std::uint64_t> local_site_id_;
  std::filesystem::path local_peer_storage_root_;
  blob_storage::DynamicBlobStore blob_store_;
  std::shared_ptr<SessionCache> cache_;
  service_registry::ServiceRegistry service_registry_;
  std::optional<text_utils::Passphrase> passphrase_;
};

}  // namespace zelto::sync_docs::storage
