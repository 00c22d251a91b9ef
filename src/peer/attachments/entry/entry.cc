/*
 * Builds the handles through which an attachment entry is read or changed, by turning one kind of
 * lock on the entry into another. The waiting ways in take the upgradable read, look at the dirty
 * mark and the record under it, and either downgrade to a plain read or upgrade to the write lock.
 * The non-blocking ways try a lock and report failure instead of waiting. An exclusive handle
 * comes back to a shared one through downgrade, which demands a clean entry.
 */
#include "peer/attachments/entry/entry.h"

#include <atomic>
#include <utility>

#include "logging/panic.h"

namespace zelto::peer::attachments {

namespace entry_impl {
std::atomic<std::uint64_t> entry_version{1};
}  // namespace entry_impl

// Relaxed order is enough: the counter only has to give distinct numbers, and an entry's own
// version is read and written under its lock.
std::uint64_t next_entry_version() noexcept { return entry_impl::entry_version.fetch_add(1, std::memory_order_relaxed); }

std::shared_ptr<AttachmentEntry::Lock> AttachmentEntry::make(std::optional<Attachment> attachment, bool dirty) {
  return Lock::make(AttachmentEntry{std::move(attachment), next_entry_version(), dirty, nullptr});
}

void AttachmentEntry::mark_changed() noexcept {
  if (dirty) return;
  dirty = true;
  version = next_entry_version();
}

AttachmentHandle::AttachmentHandle(AttachmentEntry::Lock::ReadGuard guard, types::AttachmentId id)
    : guard_(std::make_shared<AttachmentEntry::Lock::ReadGuard>(std::move(guard))), id_(std::move(id)) {}

// The guard is held through a pointer, so the first dereference reaches the guard and the second
// the entry. The ways to make a handle check for a record first, which makes the panic a broken
// invariant.
const Attachment& AttachmentHandle::attachment() const {
  const auto& a = (**guard_).attachment;
  if (!a) zelto::panic("an attachment handle without a record");
  return *a;
}

runtime::Task<AttachmentHandle::TryNew> AttachmentHandle::try_new(SharedEntry entry, types::AttachmentId id) {
  auto upgradable = co_await entry->upgradable_read();
  if (!upgradable->dirty) {
    auto read = AttachmentEntry::Lock::downgrade(std::move(upgradable));
    if (!read->attachment) co_return std::nullopt;
    co_return AttachmentHandle(std::move(read), std::move(id));
  }
  auto upgrading = AttachmentEntry::Lock::upgrade(std::move(upgradable));
  auto write = co_await std::move(upgrading);
  co_return AttachmentHandleMut(std::move(write), std::move(id));
}

AttachmentHandle::TryNow AttachmentHandle::try_new_non_blocking(const SharedEntry& entry, types::AttachmentId id) {
  auto upgradable = entry->try_upgradable_read();
  if (!upgradable) return Busy{};
  if (!(*upgradable)->dirty) {
    auto read = AttachmentEntry::Lock::downgrade(std::move(*upgradable));
    if (!read->attachment) return NoRecord{};
    return AttachmentHandle(std::move(read), std::move(id));
  }
  // A dirty entry has no plain readers (only a writer makes it dirty, and readers come only from
  // clean entries), so the write lock is free unless somebody takes it meanwhile.
  upgradable.reset();
  // The entry was seen dirty before the release, so another holder may have loaded it since; the
  // caller has to look at the mark again, as EntryCache::refresh_handle does.
  auto write = entry->try_write();
  if (!write) return Busy{};
  return AttachmentHandleMut(std::move(*write), std::move(id));
}

AttachmentHandle AttachmentHandle::clone_complete_handle() const {
  if (!attachment().is_complete()) zelto::panic("assertion failed: self.is_complete()");
  auto read = AttachmentEntry::Lock::clone(*guard_);
  return AttachmentHandle(std::move(read), id_);
}

std::string AttachmentHandle::debug() const {
  const auto& e = **guard_;
  return "AttachmentHandle { id: " + id_.debug() + ", attachment: " +
         (e.attachment ? e.attachment->debug() : std::string("None")) + ", version: " + std::to_string(e.version) +
         " }";
}

runtime::Task<HandleForFilling> AttachmentHandleMut::try_new_incomplete(SharedEntry entry, types::AttachmentId id) {
  using State = HandleForFilling::State;
  auto upgradable = co_await entry->upgradable_read();
  // Copied out before the guard is moved away. The mark outranks the record: a dirty entry with a
  // complete record gives Dirty, not Complete.
  const bool dirty = upgradable->dirty;
  if (!dirty && upgradable->attachment && upgradable->attachment->is_complete()) {
    auto read = AttachmentEntry::Lock::downgrade(std::move(upgradable));
    co_return HandleForFilling{State::Complete, AttachmentHandle(std::move(read), std::move(id))};
  }
  auto upgrading = AttachmentEntry::Lock::upgrade(std::move(upgradable));
  auto write = co_await std::move(upgrading);
  AttachmentHandleMut handle(std::move(write), std::move(id));
  co_return HandleForFilling{dirty ? State::Dirty : State::Incomplete, std::move(handle)};
}

std::optional<AttachmentHandleMut> AttachmentHandleMut::try_new_non_blocking(types::AttachmentId id,
                                                                             const SharedEntry& entry) {
  auto write = entry->try_write();
  if (!write) return std::nullopt;
  return AttachmentHandleMut(std::move(*write), std::move(id));
}

std::optional<AttachmentHandle> AttachmentHandleMut::downgrade() && {
  if (guard_->dirty) zelto::panic("Downgrading a dirty handle");
  if (!guard_->attachment) {
    // The guard moves into a local so that the write lock goes at this return and not when the
    // consumed handle object dies.
    auto released = std::move(guard_);
    return std::nullopt;
  }
  auto read = AttachmentEntry::Lock::downgrade(std::move(guard_));
  return AttachmentHandle(std::move(read), std::move(id_));
}

// The entry must be clean when its record is complete, since downgrade panics on a dirty one; an
// absent or incomplete record passes through with its mark untouched.
MaybeCompleteHandle AttachmentHandleMut::into_maybe_complete() && {
  if (guard_->attachment && guard_->attachment->is_complete()) {
    auto handle = std::move(*this).downgrade();
    return MaybeCompleteHandle(std::move(*handle));
  }
  return MaybeCompleteHandle(std::move(*this));
}

const types::AttachmentId& MaybeCompleteHandle::id() const noexcept {
  if (const auto* c = std::get_if<AttachmentHandle>(&v_)) return c->id();
  return std::get<AttachmentHandleMut>(v_).id();
}

}  // namespace zelto::peer::attachments
