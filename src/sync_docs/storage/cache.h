// The session cache: for every known remote peer a cached session (its claim lock, its published
// state and its open storage, if any), behind an asynchronous read-write lock that guards only the
// map and is never held while waiting for a claim lock.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "sync_docs/storage/claim.h"
#include "sync_docs/storage/error.h"
#include "sync_docs/storage/layout.h"
#include "sync_docs/storage/session_storage.h"
#include "types/ids/peer_id.h"

namespace zelto::sync_docs::storage {

// Either the storage that is already open, or the claim: the right, and the duty, to open it.
struct StorageOrClaim {
  std::variant<std::shared_ptr<ClaimableSessionStorage>, StorageClaimGuard> value;

  bool is_storage() const noexcept { return value.index() == 0; }
  std::shared_ptr<ClaimableSessionStorage>* storage() noexcept { return std::get_if<0>(&value); }
  StorageClaimGuard* claim() noexcept { return std::get_if<1>(&value); }
};

class CachedSession {
 public:
  // A new claim lock; no derived state, not connected; no storage.
  static CachedSession make_default();

  CachedSession(const CachedSession&) = default;
  CachedSession(CachedSession&&) noexcept = default;
  CachedSession& operator=(const CachedSession&) = delete;
  CachedSession& operator=(CachedSession&&) = delete;

  const std::shared_ptr<StorageClaimLock>& claim_lock() const noexcept { return claim_lock_; }
  const StateReceiver& state() const noexcept { return state_; }
  const StorageReceiver& storage() const noexcept { return storage_; }
  // The published storage while something keeps it open.
  std::shared_ptr<ClaimableSessionStorage> live_storage() const { return storage_.borrow()->lock(); }

  // The open storage, or the claim lock: only one task at a time opens a storage; the others get
  // the storage it published or, when it failed, the lock in their turn.
  runtime::Task<StorageOrClaim> get_storage_or_claim() const;

  // Opens the storage under `guard`; a damaged metadata database is deleted with the update
  // files, counted, and opened afresh once.
  runtime::Task<std::expected<std::shared_ptr<ClaimableSessionStorage>, StorageError>>
  open_storage_with_corruption_recovery(std::shared_ptr<const SessionStorageConfig> config,
                                        const StorageClaimGuard& guard,
                                        service_registry::ServiceRegistry registry) const;

  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  CachedSession(std::shared_ptr<StorageClaimLock> lock, StateReceiver state, StorageReceiver storage)
      : claim_lock_(std::move(lock)), state_(std::move(state)), storage_(std::move(storage)) {}
  friend class SessionCache;

  std::shared_ptr<StorageClaimLock> claim_lock_;
  StateReceiver state_;
  StorageReceiver storage_;
};

// Set while the cache has not yet been filled from the directories on disk.
struct RefreshNeed {
  bool needed = true;
};

struct SessionCacheInner {
  std::map<types::PeerId, CachedSession> sessions;
  RefreshNeed refresh_need;
};

class SessionCache {
 public:
  SessionCache() = default;

  runtime::Task<std::optional<CachedSession>> get_cached(const types::PeerId& remote);
  runtime::Task<CachedSession> get_or_create_cached(const types::PeerId& remote);
  // Drops the entry when nothing else references its claim lock and its database is gone; an
  // entry whose database is still there (or cannot be checked) becomes a fresh default one.
  runtime::Task<void> remove_cached_if_unreferenced(const types::PeerId& remote, const SessionStorageConfig& config);

  // Direct access for the listing of stored sessions.
  runtime::RwLock<SessionCacheInner>& lock() noexcept { return inner_; }

  runtime::Task<shutdown::Residue> shutdown();

 private:
  runtime::RwLock<SessionCacheInner> inner_;
};

}  // namespace zelto::sync_docs::storage
