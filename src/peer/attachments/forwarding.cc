// The operations of the entry cache and the callback registry as the component offers them.
#include <utility>

#include "logging/log.h"
#include "peer/attachments/log_target.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/fetch/resolve.h"
#include "peer/attachments/metadata/attachment_metadata.h"

namespace zelto::peer::attachments {

CompleteFromShared Attachments::complete_from_shared() const {
  // Without a shared store nothing is looked up: the handle comes back as it was.
  if (!shared_blob_store_) return {};
  return [self = shared_from_this()](AttachmentHandleMut handle) {
    return self->try_complete_handle_from_shared_with_retry(std::move(handle), 0);
  };
}

runtime::Task<std::expected<std::optional<AttachmentStatus>, AttachmentPeerError>> Attachments::get_attachment_status(
    types::AttachmentId id) const {
  co_return co_await attachments::get_attachment_status(*entries_, *metadata_, std::move(id));
}

runtime::Task<std::expected<std::optional<AttachmentHandle>, AttachmentPeerError>>
Attachments::get_attachment_for_transfer(types::AttachmentId id) const {
  const CompleteFromShared complete = complete_from_shared();
  co_return co_await attachments::get_attachment_for_transfer(*entries_, *metadata_, std::move(id), complete);
}

runtime::Task<std::expected<std::optional<std::uint64_t>, AttachmentPeerError>> Attachments::resolve_attachment(
    types::AttachmentId id, ResolveCallback callback) const {
  const FetchParts parts{
      .entries = *entries_,
      .metadata = *metadata_,
      .callbacks = *resolve_callbacks_,
      .complete_from_shared = complete_from_shared(),
      .on_queue_changed = [this] { on_queue_changed(); },
  };
  co_return co_await attachments::resolve_attachment(parts, std::move(id), std::move(callback));
}

runtime::Task<std::expected<bool, AttachmentPeerError>> Attachments::return_to_queue_if_incomplete(
    types::AttachmentId id) const {
  const std::function<void()> signal = [this] { on_queue_changed(); };
  co_return co_await attachments::return_to_queue_if_incomplete(*metadata_, local_peer_id_, std::move(id), signal);
}

std::expected<void, AttachmentPeerError> Attachments::cancel_resolve(const types::AttachmentId& id,
                                                                     std::uint64_t token) const {
  return resolve_callbacks_->cancel_resolve(id, token);
}

runtime::Task<void> Attachments::notify_callbacks_progress(AttachmentHandle handle) const {
  co_await resolve_callbacks_->notify_callbacks_progress(std::move(handle));
}

runtime::Task<void> Attachments::notify_callbacks_deleted(types::AttachmentId id) const {
  ZLOG_DEBUG(kAttachmentsTarget,
             types::PrefixPeerId{local_peer_id_}.to_string() + ": Notify callbacks deleted, id " + id.to_string());
  co_await resolve_callbacks_->notify_callbacks_deleted(std::move(id));
}

void Attachments::send_return_to_queue_if_incomplete(types::AttachmentId id) const {
  ZLOG_DEBUG(kAttachmentsTarget, types::PrefixPeerId{local_peer_id_}.to_string() + ": Sending return to queue to worker " +
                          id.to_string());
  send_to_worker(WorkerMsg{WorkerMsg::ReturnToQueue{std::move(id)}});
}

}  // namespace zelto::peer::attachments
