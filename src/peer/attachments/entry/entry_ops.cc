// The entry operations that reach the metadata store.
#include <fmt/format.h>

#include "logging/log.h"
#include "peer/attachments/entry/entry_cache.h"

namespace zelto::peer::attachments {

namespace entry_ops_impl {
constexpr std::string_view kTarget = "zelto::attachments::entry";
}  // namespace entry_ops_impl

// Reads the store first and touches the entry only on success, so a failed read leaves record,
// version and dirty mark as they were. A clean entry without a record is read again too, which is
// how a record written by another path gets noticed.
runtime::Task<MetaResult<void>> EntryCache::refresh_handle(const AttachmentMetadata& meta, AttachmentHandleMut& handle,
                                                           ReadTransaction& txn) {
  if (!handle.is_dirty() && handle.attachment()) co_return MetaResult<void>{};
  auto stored = co_await meta.get_attachment(txn, handle.id());
  // The store's error already names the attachment.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // A clean entry without a record takes a new version here, even when the store again has none; a
  // dirty one keeps the version it has. An absent record is kept as such and marked clean, so
  // later shared asks answer none without the store.
  handle.mark_changed();
  handle.entry_mut().attachment = std::move(*stored);
  handle.clear_dirty();
  co_return MetaResult<void>{};
}

// A clean entry is answered from memory alone, with a handle or with none. Only a dirty one brings
// the exclusive handle, under which the store is read while other askers of this entry wait.
runtime::Task<MetaResult<std::optional<AttachmentHandle>>> EntryCache::get_attachment_handle(
    const AttachmentMetadata& meta, ReadTransaction& txn, types::AttachmentId id) const {
  ZLOG_TRACE(entry_ops_impl::kTarget, fmt::format("Get attachment handle {}", id.to_string()));
  auto entry = get_attachment_entry(id);
  auto asking = AttachmentHandle::try_new(std::move(entry), std::move(id));
  auto got = co_await std::move(asking);
  if (!got) co_return std::optional<AttachmentHandle>();
  if (auto* shared = std::get_if<AttachmentHandle>(&*got)) co_return std::optional<AttachmentHandle>(std::move(*shared));
  auto exclusive = std::get<AttachmentHandleMut>(std::move(*got));
  auto refreshed = co_await refresh_handle(meta, exclusive, txn);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  // refresh_handle has left the entry clean, so downgrade can't panic; it gives none when the
  // store had no record.
  co_return std::move(exclusive).downgrade();
}

// The outer optional tells whether the entry could be had, the inner one whether it has a record.
// Only the wait for other holders is avoided: a dirty entry that is free is still loaded from the
// store, which is awaited.
runtime::Task<MetaResult<std::optional<std::optional<AttachmentHandle>>>>
EntryCache::try_get_attachment_handle_non_blocking(const AttachmentMetadata& meta, ReadTransaction& txn,
                                                   types::AttachmentId id) const {
  using Out = std::optional<std::optional<AttachmentHandle>>;
  auto entry = get_attachment_entry(id);
  auto got = AttachmentHandle::try_new_non_blocking(entry, std::move(id));
  if (std::holds_alternative<AttachmentHandle::Busy>(got)) co_return Out();
  if (std::holds_alternative<AttachmentHandle::NoRecord>(got)) co_return Out(std::optional<AttachmentHandle>());
  if (auto* shared = std::get_if<AttachmentHandle>(&got)) co_return Out(std::move(*shared));
  auto exclusive = std::get<AttachmentHandleMut>(std::move(got));
  auto refreshed = co_await refresh_handle(meta, exclusive, txn);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return Out(std::move(exclusive).downgrade());
}

// A clean entry whose record is partial comes back exclusive without a store read; an absent
// record is looked up again by refresh_handle. A freshly loaded record may prove complete, and
// then the last step turns the write lock into a shared read.
runtime::Task<MetaResult<MaybeCompleteHandle>> EntryCache::get_incomplete_attachment_handle(
    const AttachmentMetadata& meta, ReadTransaction& txn, types::AttachmentId id) const {
  ZLOG_TRACE(entry_ops_impl::kTarget, fmt::format("Get incomplete attachment handle mut {}", id.to_string()));
  auto entry = get_attachment_entry(id);
  auto asking = AttachmentHandleMut::try_new_incomplete(std::move(entry), std::move(id));
  auto got = co_await std::move(asking);
  if (auto* complete = std::get_if<AttachmentHandle>(&got.handle)) co_return MaybeCompleteHandle(std::move(*complete));
  auto exclusive = std::get<AttachmentHandleMut>(std::move(got.handle));
  auto refreshed = co_await refresh_handle(meta, exclusive, txn);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return std::move(exclusive).into_maybe_complete();
}

// Goes straight for the write lock, so a plain reader is enough to make it answer none. A complete
// record comes back exclusive as well, as nothing downgrades it here.
runtime::Task<MetaResult<std::optional<AttachmentHandleMut>>> EntryCache::get_attachment_handle_mut_non_blocking(
    const AttachmentMetadata& meta, ReadTransaction& txn, types::AttachmentId id) const {
  ZLOG_TRACE(entry_ops_impl::kTarget, fmt::format("Get attachment handle mut non-blocking {}", id.to_string()));
  auto entry = get_attachment_entry(id);
  auto exclusive = AttachmentHandleMut::try_new_non_blocking(std::move(id), entry);
  if (!exclusive) co_return std::optional<AttachmentHandleMut>();
  auto refreshed = co_await refresh_handle(meta, *exclusive, txn);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return std::move(exclusive);
}

runtime::Task<MetaResult<bool>> EntryCache::attachment_exists_non_blocking(const AttachmentMetadata& meta,
                                                                           ReadTransaction& txn,
                                                                           types::AttachmentId id) const {
  ZLOG_TRACE(entry_ops_impl::kTarget, fmt::format("Get attachment handle non-blocking {}", id.to_string()));
  auto entry = get_attachment_entry(id);
  // The id is copied, not moved, because the busy branch below needs it for the store.
  auto got = AttachmentHandle::try_new_non_blocking(entry, id);
  if (std::holds_alternative<AttachmentHandle::Busy>(got)) {
    // Somebody (a transfer) holds the entry: the store answers without waiting for it.
    auto stored = co_await meta.get_attachment(txn, id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // An unsaved change in the held entry plays no part in this answer, and the entry isn't
    // touched.
    co_return stored->has_value();
  }
  if (std::holds_alternative<AttachmentHandle::NoRecord>(got)) co_return false;
  if (std::holds_alternative<AttachmentHandle>(got)) co_return true;
  auto exclusive = std::get<AttachmentHandleMut>(std::move(got));
  auto refreshed = co_await refresh_handle(meta, exclusive, txn);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return exclusive.attachment().has_value();
}

runtime::Task<MetaResult<std::optional<AttachmentStatus>>> get_attachment_status(const EntryCache& entries,
                                                                                 const AttachmentMetadata& meta,
                                                                                 types::AttachmentId id) {
  using Out = std::optional<AttachmentStatus>;
  auto txn = co_await meta.read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto asking = entries.get_attachment_handle(meta, **txn, std::move(id));
  auto handle = co_await std::move(asking);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  if (!*handle) co_return Out();
  const auto& record = (*handle)->attachment();
  // A completed status is given the handle and so keeps its read claim; progress is built from two
  // numbers only, and the claim ends at the return.
  if (record.is_complete()) co_return Out(AttachmentStatus::completed(std::move(**handle)));
  const auto held = record.valid_len();
  const auto len = record.len();
  ZLOG_DEBUG(entry_ops_impl::kTarget, fmt::format("Attachment incomplete, valid len = {}, total len = {}", held, len));
  co_return Out(AttachmentStatus::progress(held, len));
}

runtime::Task<MetaResult<std::optional<AttachmentHandle>>> get_attachment_for_transfer(
    const EntryCache& entries, const AttachmentMetadata& meta, types::AttachmentId id,
    const CompleteFromShared& complete_from_shared) {
  using Out = std::optional<AttachmentHandle>;
  // Lives outside the block so that the handle outlasts the read transaction, which ends before
  // the shared store is asked.
  std::optional<MaybeCompleteHandle> found;
  {
    auto txn = co_await meta.read_transaction();
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    auto asking = entries.get_incomplete_attachment_handle(meta, **txn, std::move(id));
    auto got = co_await std::move(asking);
    if (!got) co_return std::unexpected(std::move(got.error()));
    found.emplace(std::move(*got));
  }
  if (auto* complete = found->complete()) co_return Out(std::move(*complete));
  auto exclusive = std::move(*found->incomplete());
  found.reset();
  // An id this app holds no record of is answered with none before the shared store is asked.
  // This handle serves other peers' requests, and the shared store is written by other parties
  // too: filling from it here would hand any of its files to whoever names the file's id. A
  // record that was lost is still recreated from the shared store where this app itself fetches
  // the attachment (the fetch queue and the worker's retries).
  if (!exclusive.attachment()) co_return Out();
  // An empty function skips this step, and the partial record is served as it is.
  if (complete_from_shared) {
    auto filling = complete_from_shared(std::move(exclusive));
    auto filled = co_await std::move(filling);
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    if (auto* complete = filled->complete()) co_return Out(std::move(*complete));
    auto back = std::move(*filled->incomplete());
    // The function has to hand an incomplete handle back clean, since downgrade panics on a dirty
    // one.
    co_return std::move(back).downgrade();
  }
  co_return std::move(exclusive).downgrade();
}

}  // namespace zelto::peer::attachments
