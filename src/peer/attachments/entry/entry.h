#pragma once
// The in-memory state of one attachment and the handles through which every read or change of its
// record goes.
//
// An entry holds the record as last loaded or written, a version and a dirty mark, behind a
// shared, owning, fair read-write lock with an upgradable read. Shared handles read; one
// exclusive handle changes. A writer marks the entry dirty before it changes the record and clears
// the mark once the record is saved, so an entry left dirty (a failed save, a dropped handle) is
// reloaded by the next holder before anybody trusts it. At most one task holds the upgradable
// read, so at most one decides to load or to write an entry at a time, and the record is read
// from the store once however many tasks ask for it together.
//
// Each reload or replacement of the record takes a new version from a process-wide counter, so a
// holder can tell that the record it saw earlier has been replaced.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "peer/attachments/content_id.h"
#include "peer/attachments/model/attachment.h"
#include "runtime/task.h"
#include "runtime/upgradable_rw_lock.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments {

// The next value of the process-wide entry version counter (starting at 1); never reused.
std::uint64_t next_entry_version() noexcept;

struct AttachmentEntry {
  // Absent when the store has none or it was not loaded yet.
  std::optional<Attachment> attachment;
  std::uint64_t version = 0;
  // The record may differ from the stored one: the next holder reloads it.
  bool dirty = true;
  // The content hash of the file's first prefix_hash->len() bytes, fed by the received runs that
  // extended them in order, so that the run completing the attachment need not read the file
  // again. Not part of the record: it is trusted only while the record holds those bytes, and is
  // simply absent (the file is then read) after a restart, an out-of-order run or a reload.
  std::unique_ptr<ContentHasher> prefix_hash;

  using Lock = runtime::UpgradableRwLock<AttachmentEntry>;

  // A new shared entry (its lock included) with the next version.
  static std::shared_ptr<Lock> make(std::optional<Attachment> attachment, bool dirty);
  // Nothing but `entry` itself refers to the entry. The cache asks it under its own lock, where
  // nobody can take a new reference but through an existing one; entries are never held weakly.
  static bool is_unique(const std::shared_ptr<Lock>& entry) noexcept { return entry.use_count() == 1; }

  // A clean entry becomes dirty and takes a new version; a dirty one keeps its version.
  void mark_changed() noexcept;
};

using SharedEntry = std::shared_ptr<AttachmentEntry::Lock>;

class AttachmentHandleMut;
class MaybeCompleteHandle;
struct HandleForFilling;

// A shared read on an entry whose record is present and clean. Copies share the one read claim;
// the claim ends with the last copy.
class AttachmentHandle {
 public:
  // The record; a handle always has one.
  const Attachment& attachment() const;
  const types::AttachmentId& id() const noexcept { return id_; }
  std::uint64_t version() const noexcept { return (**guard_).version; }
  // Never true while a shared handle is held: only a writer marks an entry.
  bool is_dirty() const noexcept { return (**guard_).dirty; }
  const SharedEntry& entry() const noexcept { return guard_->lock(); }

  // Waits for the entry's upgradable read. A clean entry gives a shared handle (or nothing when
  // it has no record); a dirty one gives the exclusive handle, whose holder reloads the record
  // and then downgrades.
  using TryNew = std::optional<std::variant<AttachmentHandle, AttachmentHandleMut>>;
  static runtime::Task<TryNew> try_new(SharedEntry entry, types::AttachmentId id);

  // The same without waiting for another holder: Busy when one holds the upgradable read or the
  // write lock; for a clean entry nothing (no record) or the handle; for a dirty one the exclusive
  // handle, taken only when the write lock is free at once.
  struct Busy {};
  struct NoRecord {};
  using TryNow = std::variant<Busy, NoRecord, AttachmentHandle, AttachmentHandleMut>;
  static TryNow try_new_non_blocking(const SharedEntry& entry, types::AttachmentId id);

  // A second, independent handle on the same entry, for a complete record; never waits.
  AttachmentHandle clone_complete_handle() const;

  // AttachmentHandle { id: ..., attachment: Attachment { ... }, version: 3 }
  std::string debug() const;

 private:
  friend class AttachmentHandleMut;
  AttachmentHandle(AttachmentEntry::Lock::ReadGuard guard, types::AttachmentId id);
  std::shared_ptr<AttachmentEntry::Lock::ReadGuard> guard_;
  types::AttachmentId id_;
};

// The exclusive handle: its holder may replace or change the record and set or clear the dirty
// mark. Move-only.
class AttachmentHandleMut {
 public:
  AttachmentHandleMut(AttachmentHandleMut&&) noexcept = default;
  AttachmentHandleMut& operator=(AttachmentHandleMut&&) noexcept = default;

  const types::AttachmentId& id() const noexcept { return id_; }
  const AttachmentEntry& entry() const noexcept { return *guard_; }
  AttachmentEntry& entry_mut() const noexcept { return guard_.get_mut(); }
  const std::optional<Attachment>& attachment() const noexcept { return guard_->attachment; }
  bool is_dirty() const noexcept { return guard_->dirty; }
  std::uint64_t version() const noexcept { return guard_->version; }
  const SharedEntry& shared_entry() const noexcept { return guard_.lock(); }

  // Before any change of the record (see AttachmentEntry::mark_changed).
  void mark_changed() const noexcept { entry_mut().mark_changed(); }
  // Once the stored record equals the cached one.
  void clear_dirty() const noexcept { entry_mut().dirty = false; }

  // Waits for the upgradable read: a clean complete record gives a shared handle at once;
  // otherwise waits for the write lock.
  static runtime::Task<HandleForFilling> try_new_incomplete(SharedEntry entry, types::AttachmentId id);

  // The write lock only when it is free at once.
  static std::optional<AttachmentHandleMut> try_new_non_blocking(types::AttachmentId id, const SharedEntry& entry);

  // The write lock becomes one plain read. None (and the lock released) when the record is
  // absent. A dirty handle is never downgraded (a broken invariant).
  std::optional<AttachmentHandle> downgrade() &&;

  // See MaybeCompleteHandle.
  MaybeCompleteHandle into_maybe_complete() &&;

 private:
  friend class AttachmentHandle;
  AttachmentHandleMut(AttachmentEntry::Lock::WriteGuard guard, types::AttachmentId id)
      : guard_(std::move(guard)), id_(std::move(id)) {}
  AttachmentEntry::Lock::WriteGuard guard_;
  types::AttachmentId id_;
};

// What waiting for the handle to fill an attachment found: Complete (a shared handle on a clean,
// complete record), Incomplete (the exclusive handle on a clean entry whose record is absent or
// incomplete) or Dirty (the exclusive handle on a dirty entry).
struct HandleForFilling {
  enum class State { Complete, Incomplete, Dirty };
  State state;
  std::variant<AttachmentHandle, AttachmentHandleMut> handle;
};

// A shared handle on a complete record, or the exclusive handle of a record that is absent or
// incomplete: what one asks for in order to fill an attachment.
class MaybeCompleteHandle {
 public:
  explicit MaybeCompleteHandle(AttachmentHandle complete) : v_(std::move(complete)) {}
  explicit MaybeCompleteHandle(AttachmentHandleMut incomplete) : v_(std::move(incomplete)) {}

  bool is_complete() const noexcept { return std::holds_alternative<AttachmentHandle>(v_); }
  AttachmentHandle* complete() noexcept { return std::get_if<AttachmentHandle>(&v_); }
  AttachmentHandleMut* incomplete() noexcept { return std::get_if<AttachmentHandleMut>(&v_); }
  const types::AttachmentId& id() const noexcept;
  std::variant<AttachmentHandle, AttachmentHandleMut>& get() noexcept { return v_; }
  std::variant<AttachmentHandle, AttachmentHandleMut> into_inner() && { return std::move(v_); }

 private:
  std::variant<AttachmentHandle, AttachmentHandleMut> v_;
};

}  // namespace zelto::peer::attachments
