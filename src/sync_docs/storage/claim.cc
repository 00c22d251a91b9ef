/*
 * Acquiring pairs the mutex's own guard with a share of the lock in a StorageClaimGuard, and that
 * guard publishes the peer's state and storage through the two watches. The destructor and move
 * assignment share one release path, which publishes NotConnected before it unlocks, so the next
 * holder starts from that status.
 */
#include "sync_docs/storage/claim.h"

namespace zelto::sync_docs::storage {

runtime::Task<StorageClaimGuard> StorageClaimLock::lock(std::shared_ptr<StorageClaimLock> self) {
  auto inner = co_await self->mutex_.lock();
  // The mutex lives inside the object `self` keeps alive, so the share has to travel with the
  // mutex's guard.
  co_return StorageClaimGuard(std::move(self), std::move(inner));
}

std::optional<StorageClaimGuard> StorageClaimLock::try_lock(std::shared_ptr<StorageClaimLock> self) {
  auto inner = self->mutex_.try_lock();
  if (!inner) return std::nullopt;
  return StorageClaimGuard(std::move(self), std::move(*inner));
}

std::optional<std::shared_ptr<StorageClaimLock>> StorageClaimLock::try_consume(std::shared_ptr<StorageClaimLock> self) {
  // Callers hold the cache's write lock and the entry they took out of it, so no other share
  // can appear between the count and the drop.
  if (self.use_count() != 1) return self;
  self.reset();
  return std::nullopt;
}

runtime::Task<shutdown::Residue> StorageClaimLock::shutdown() const { co_return shutdown::Residue{}; }

StorageClaimGuard::~StorageClaimGuard() { release(); }

StorageClaimGuard& StorageClaimGuard::operator=(StorageClaimGuard&& o) noexcept {
  if (this != &o) {
    release();
    // The exchange leaves `o` disengaged; a plain move of the optional would leave it engaged, and
    // the destructor of `o` would then publish NotConnected for a lock it had given away.
    inner_ = std::exchange(o.inner_, std::nullopt);
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void StorageClaimGuard::release() noexcept {
  // A moved-from guard is empty and must not touch the status, which by now belongs to another
  // holder.
  if (!inner_) return;
  (*inner_)->state.send_modify([](CachedSessionState& s) { s.status = SyncSessionStatus::NotConnected; });
  inner_.reset();
}

void StorageClaimGuard::set_storage(const std::shared_ptr<ClaimableSessionStorage>& storage) const {
  // The previous reference is dropped outside the watch's lock.
  StorageRef previous = (*inner_)->storage.send_replace(StorageRef(storage));
  previous.reset();
}

void StorageClaimGuard::set_cached_derived_state(DerivedSessionState state) const {
  (*inner_)->state.send_modify([&](CachedSessionState& s) { s.derived = std::move(state); });
}

void StorageClaimGuard::clear_cached_derived_state() const {
  (*inner_)->state.send_modify([](CachedSessionState& s) { s.derived.reset(); });
}

void StorageClaimGuard::set_status(SyncSessionStatus status) const {
  (*inner_)->state.send_modify([status](CachedSessionState& s) { s.status = status; });
}

CachedSessionState StorageClaimGuard::state() const { return *(*inner_)->state.borrow(); }

}  // namespace zelto::sync_docs::storage
