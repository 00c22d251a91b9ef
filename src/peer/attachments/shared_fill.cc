// Completing attachments from a shared blob store, when the component was given one.
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "logging/log.h"
#include "peer/attachments/log_target.h"
#include "logging/panic.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/error.h"

namespace zelto::peer::attachments {

runtime::Task<std::expected<MaybeCompleteHandle, AttachmentPeerError>>
Attachments::try_complete_handle_from_shared_with_retry(AttachmentHandleMut handle, std::uint32_t attempt) const {
  if (!shared_blob_store_) co_return std::move(handle).into_maybe_complete();
  logging::Span span(logging::Level::Info, "do_try_complete_handle_from_shared_with_retry",
                     logging::field("blob_id", handle.id().to_string()));
  auto attempt_task = do_try_complete_handle_from_shared_with_retry(std::move(handle), attempt, shared_blob_store_);
  co_return co_await utils::detail::in_span(std::move(span), std::move(attempt_task));
}

runtime::Task<std::expected<MaybeCompleteHandle, AttachmentPeerError>>
Attachments::do_try_complete_handle_from_shared_with_retry(AttachmentHandleMut handle, std::uint32_t attempt,
                                                           std::shared_ptr<const SharedBlobStore> shared) const {
  ZLOG_DEBUG(kAttachmentsTarget, "Trying to complete attachment from the shared backend",
             logging::field("shared_storage_type", shared->type_name()),
             logging::field("attempts_so_far", static_cast<std::uint64_t>(attempt)));
  if (handle.attachment() && handle.attachment()->is_complete()) co_return std::move(handle).into_maybe_complete();
  const types::AttachmentId id = handle.id();
  std::filesystem::path internal = internal_attachment_path(id);
  auto found = co_await shared->lookup(std::move(internal));
  if (!found) {
    ZLOG_WARN(kAttachmentsTarget, "Failure trying to complete attachment " + id.to_string() + " from the shared backend",
              logging::display("error", found.error().message()));
    co_return std::move(handle).into_maybe_complete();
  }
  if (!*found) {
    ZLOG_DEBUG(kAttachmentsTarget, "Attachment " + id.to_string() + " not found in the shared backend");
    send_to_worker(WorkerMsg{WorkerMsg::FillFromShared{id, attempt + 1}});
    co_return std::move(handle).into_maybe_complete();
  }
  ZLOG_DEBUG(kAttachmentsTarget, "Found complete attachment " + id.to_string() + " in shared backend");
  const std::uint64_t len = **found;
  // Released first: the fill takes the entry again inside its write transaction.
  { auto released = std::move(handle); }
  logging::Span span(logging::Level::Info, "fill_from_shared", logging::field("blob_id", id.to_string()),
                     logging::field("len", len));
  auto fill_task = fill_from_shared(id, len);
  co_return co_await utils::detail::in_span(std::move(span), std::move(fill_task));
}

runtime::Task<std::expected<MaybeCompleteHandle, AttachmentPeerError>> Attachments::fill_from_shared(
    types::AttachmentId id, std::uint64_t len) const {
  // The entry is taken before the write transaction, never waited for while holding it (a
  // writer that holds the entry may be waiting for the transaction).
  std::optional<AttachmentHandleMut> held;
  {
    auto read = co_await metadata_->read_transaction();
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto maybe = co_await entries_->get_incomplete_attachment_handle(*metadata_, **read, id);
    if (!maybe) co_return std::unexpected(std::move(maybe.error()));
    if (maybe->is_complete()) co_return std::move(*maybe);
    held.emplace(std::move(*maybe->incomplete()));
  }
  AttachmentHandleMut handle = std::move(*held);
  held.reset();
  auto txn = co_await metadata_->write_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  handle.mark_changed();
  if (!handle.attachment()) {
    ZLOG_DEBUG(kAttachmentsTarget, "missing attachment in metadata, recreating it from scratch");
    handle.entry_mut().attachment = Attachment(len);
  }
  // A copy of another length cannot be this attachment's content (the id commits to the
  // length): it is refused, and the record stays for transfers from peers.
  if (handle.attachment()->len() != len) {
    co_return std::unexpected(AttachmentPeerError::other(
        "The shared backend holds " + std::to_string(len) + " bytes for attachment " + id.to_string() +
        " of length " + std::to_string(handle.attachment()->len())));
  }
  const bool had_valid_bytes = handle.attachment()->valid_len() > 0;
  if (!handle.entry_mut().attachment->add_range(0, len)) zelto::panic("the whole content's range to fit its record");
  auto deleted = co_await metadata_->del_inflight(**txn, id);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  auto saved = co_await metadata_->save_attachment(**txn, id, *handle.attachment());
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto committed = co_await (*txn)->commit();
  if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
  handle.clear_dirty();
  auto shared = std::move(handle).downgrade();
  if (!shared) zelto::panic("attachment inserted");
  co_await resolve_callbacks_->notify_callbacks_progress(*shared);
  if (!had_valid_bytes) {
    std::optional<types::AttachmentId> added = id;
    co_await on_availability_changed(std::move(added));
  }
  co_return MaybeCompleteHandle(std::move(*shared));
}

}  // namespace zelto::peer::attachments
