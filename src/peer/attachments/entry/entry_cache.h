#pragma once
// The entries of the attachments in use, one per id, each kept for a while after its last lookup.
//
// Every lookup, new or existing, moves the entry's expiry to now plus the cache time-out
// ("attachments_entry_cache_timeout_ms", read at each lookup). The sweep drops an entry once its
// expiry has passed and nothing but the cache refers to it, so an entry in use, or looked up
// regularly, stays; one dropped is made anew (dirty) at the next lookup, so its record is read
// again. The map's mutex is taken only inside a lookup and a sweep, never while waiting for an
// entry's lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "peer/attachments/entry/entry.h"
#include "peer/attachments/entry/status.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "runtime/task.h"
#include "time/instant.h"
#include "types/ids/attachment_id.h"

namespace zelto::configuration {
class ParameterStore;
}

namespace zelto::peer::attachments {

class EntryCache {
 public:
  static constexpr std::uint64_t kDefaultTimeoutMs = 6000;

  // The time-out in milliseconds, asked at each lookup.
  explicit EntryCache(std::function<std::uint64_t()> timeout_ms) : timeout_ms_(std::move(timeout_ms)) {}
  // The time-out from the parameter store.
  explicit EntryCache(const configuration::ParameterStore& params);
  static EntryCache from_parameters(const configuration::ParameterStore& params) { return EntryCache(params); }

  EntryCache(const EntryCache&) = delete;
  EntryCache& operator=(const EntryCache&) = delete;

  // The id's entry, made (without a record, dirty) when absent.
  SharedEntry get_attachment_entry(const types::AttachmentId& id) const;
  // Drops the expired entries that nothing else refers to.
  void gc_handles() const;

  // ---- handles. The transaction is the caller's: opened before the handle is asked for, so a
  // handle never waits for a transaction while it holds an entry.
  using ReadTransaction = store_backend::ReadTransaction;

  // A shared handle, or none when the id has no record. A dirty entry is loaded first.
  runtime::Task<MetaResult<std::optional<AttachmentHandle>>> get_attachment_handle(const AttachmentMetadata& meta,
                                                                                   ReadTransaction& txn,
                                                                                   types::AttachmentId id) const;
  // The same without waiting for another holder of the entry: none when one holds it.
  runtime::Task<MetaResult<std::optional<std::optional<AttachmentHandle>>>> try_get_attachment_handle_non_blocking(
      const AttachmentMetadata& meta, ReadTransaction& txn, types::AttachmentId id) const;
  // Complete (shared) or Incomplete (exclusive; the record may be absent), loaded when needed.
  runtime::Task<MetaResult<MaybeCompleteHandle>> get_incomplete_attachment_handle(const AttachmentMetadata& meta,
                                                                                 ReadTransaction& txn,
                                                                                 types::AttachmentId id) const;
  // The exclusive handle, loaded when needed; none when anybody holds the entry.
  runtime::Task<MetaResult<std::optional<AttachmentHandleMut>>> get_attachment_handle_mut_non_blocking(
      const AttachmentMetadata& meta, ReadTransaction& txn, types::AttachmentId id) const;
  // Whether a record exists, complete or not. Never waits for a holder of the entry: while one
  // holds it the answer comes from the store.
  runtime::Task<MetaResult<bool>> attachment_exists_non_blocking(const AttachmentMetadata& meta, ReadTransaction& txn,
                                                                 types::AttachmentId id) const;
  // Loads the record into a dirty entry or one without a record; a clean entry with a record is
  // left as it is. On failure the entry stays dirty.
  static runtime::Task<MetaResult<void>> refresh_handle(const AttachmentMetadata& meta, AttachmentHandleMut& handle,
                                                        ReadTransaction& txn);

  std::size_t len() const;
  std::uint64_t timeout_ms() const { return timeout_ms_(); }

 private:
  struct Slot {
    SharedEntry entry;
    time::Instant expiry;
  };
  std::function<std::uint64_t()> timeout_ms_;
  mutable std::mutex mu_;
  mutable std::map<types::AttachmentId, Slot> map_;
};

// Completes an incomplete attachment from a shared blob store when there is one; without one the
// handle comes back as it was.
using CompleteFromShared = std::function<runtime::Task<MetaResult<MaybeCompleteHandle>>(AttachmentHandleMut)>;

// What is known of the attachment: none when it has no record. In a read transaction of its own.
runtime::Task<MetaResult<std::optional<AttachmentStatus>>> get_attachment_status(const EntryCache& entries,
                                                                                 const AttachmentMetadata& meta,
                                                                                 types::AttachmentId id);

// A shared handle to serve a transfer from: complete (also after a completion from a shared store)
// or partial; none when the id has no record.
runtime::Task<MetaResult<std::optional<AttachmentHandle>>> get_attachment_for_transfer(
    const EntryCache& entries, const AttachmentMetadata& meta, types::AttachmentId id,
    const CompleteFromShared& complete_from_shared);

}  // namespace zelto::peer::attachments
