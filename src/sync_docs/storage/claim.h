// The per-peer claim lock: a fair (first come, first served) asynchronous mutex whose holder is
// the only party that may publish the peer's status and its open storage. The live session holds
// it for its whole life; readers and deleters only try it.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "sync_docs/storage/status.h"

namespace zelto::sync_docs::storage {

class ClaimableSessionStorage;

using StateSender = runtime::watch::Sender<CachedSessionState>;
using StateReceiver = runtime::watch::Receiver<CachedSessionState>;
// The open storage is published weakly: publishing alone never keeps it open.
using StorageRef = std::weak_ptr<ClaimableSessionStorage>;
using StorageSender = runtime::watch::Sender<StorageRef>;
using StorageReceiver = runtime::watch::Receiver<StorageRef>;

// The sending ends of a cached session's two watches.
struct StorageClaim {
  StateSender state;
  StorageSender storage;
};

class StorageClaimGuard;

class StorageClaimLock {
 public:
  explicit StorageClaimLock(StorageClaim claim) : mutex_(std::move(claim)) {}
  StorageClaimLock(const StorageClaimLock&) = delete;
  StorageClaimLock& operator=(const StorageClaimLock&) = delete;

  // Waits for the lock in arrival order.
  static runtime::Task<StorageClaimGuard> lock(std::shared_ptr<StorageClaimLock> self);
  // The lock when it is free and nobody waits for it; never waits.
  static std::optional<StorageClaimGuard> try_lock(std::shared_ptr<StorageClaimLock> self);
  // When `self` is the last reference, drops the lock with its claim, which closes both watches
  // (their receivers see the end), and answers nothing; otherwise hands the lock back.
  static std::optional<std::shared_ptr<StorageClaimLock>> try_consume(std::shared_ptr<StorageClaimLock> self);

  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  runtime::Mutex<StorageClaim> mutex_;
};

// Holding the claim lock, owning a share of it. Dropping it sets the status to not connected,
// wakes every watcher of the state, then releases the lock.
class StorageClaimGuard {
 public:
  StorageClaimGuard(StorageClaimGuard&& o) noexcept
      : lock_(std::move(o.lock_)), inner_(std::exchange(o.inner_, std::nullopt)) {}
  // Lets go of the lock held so far, as dropping would, then takes over `o`'s.
  StorageClaimGuard& operator=(StorageClaimGuard&& o) noexcept;
  StorageClaimGuard(const StorageClaimGuard&) = delete;
  ~StorageClaimGuard();

  // Publishes `storage` (weakly) as the peer's open storage.
  void set_storage(const std::shared_ptr<ClaimableSessionStorage>& storage) const;
  // Replaces the derived part of the state; the status stays.
  void set_cached_derived_state(DerivedSessionState state) const;
  void clear_cached_derived_state() const;
  void set_status(SyncSessionStatus status) const;
  // The current published state.
  CachedSessionState state() const;
  const std::shared_ptr<StorageClaimLock>& lock() const noexcept { return lock_; }

 private:
  friend class StorageClaimLock;
  using Inner = runtime::Mutex<StorageClaim>::Guard;
  StorageClaimGuard(std::shared_ptr<StorageClaimLock> lock, Inner inner)
      : lock_(std::move(lock)), inner_(std::move(inner)) {}

  // Declared first: the mutex is released before this share of the lock goes.
  std::shared_ptr<StorageClaimLock> lock_;
  std::optional<Inner> inner_;

  void release() noexcept;
};

}  // namespace zelto::sync_docs::storage
