/*
 * Adapts one application's attachment store to the interface a transfer state machine drives.
 * Record queries each open their own read transaction on the metadata, while fetching, serving and
 * writing go through the store's own operations. Handles that come back are wrapped as read views,
 * and a progress notice later unwraps the same handle. A failed store call comes back as an error,
 * whereas a successful call that finds nothing gives a null reference. Creating a peer registers
 * the remote first and then gives its machine a port that shares ownership of the store.
 */
#include "peer/transfer/peer/component_port.h"

#include "logging/panic.h"
#include "peer/attachments/availability/availability.h"
#include "peer/attachments/apply/update_attachment.h"
#include "peer/attachments/entry/entry.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/queue/fetch_queue.h"
#include "peer/transfer/message/codec.h"
#include "peer/transfer/peer/store_views.h"

namespace zelto::peer::transfer {

// `component` must not be null, because its parameters are read through `component_` right after
// the move. That works since `component_` is declared, and so initialised, before `params_`.
ComponentPort::ComponentPort(std::shared_ptr<const attachments::Attachments> component)
    : component_(std::move(component)), params_(component_->parameters()) {
  if (!params_) zelto::panic("an attachment store without its parameter store");
}

std::unique_ptr<RemoteAvailabilityView> ComponentPort::unfiltered_remote_availability() const {
  return std::make_unique<RemoteView>();
}

PeerResult<std::unique_ptr<RemoteAvailabilityView>> ComponentPort::decode_remote_availability(
    const std::vector<std::uint8_t>& data) const {
  return RemoteView::decode(data);
}

runtime::Task<LocalAvailabilityChanges> ComponentPort::local_availability_changes(
    std::optional<std::uint64_t> cursor) const {
  // The guard lives until the coroutine returns, so the id list or filter and the counter are
  // taken under one read lock and belong together.
  auto guard = co_await component_->local_availability().read();
  co_return local_changes(*guard, cursor);
}

// `id` is held by reference across the suspensions, so the caller's id must outlive the task.
runtime::Task<PeerResult<base::HeadroomBytes>> ComponentPort::read_exact(const AttachmentId& id, std::uint64_t offset,
                                                                        std::uint64_t len) const {
  auto store = component_->blob_store("read an attachment chunk for a peer");
  // No blob store becomes an Other error carrying only the message; a failed read below is
  // converted from its own error instead.
  if (!store) co_return std::unexpected(PeerError::other(store.error().message()));
  auto path = attachments::Attachments::internal_attachment_path(id);
  auto bytes = co_await (*store)->read_exact_at_room(path, offset, static_cast<std::size_t>(len), message::kChunkHeadRoom);
  if (!bytes) co_return std::unexpected(PeerError(std::move(bytes.error())));
  co_return std::move(*bytes);
}

runtime::Task<PeerResult<bool>> ComponentPort::is_inflight(const AttachmentId& id) const {
  auto& meta = component_->metadata();
  auto txn = co_await meta.read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  co_return co_await meta.is_inflight(**txn, id);
}

// Sorts the record by two lookups in one transaction. Absence is tested first because the later
// steps dereference the record, and a complete record returns before the in-flight lookup. An
// incomplete record marked in flight gives IncompleteInflight, otherwise IncompleteIdle.
runtime::Task<PeerResult<RecordState>> ComponentPort::record_state(const AttachmentId& id) const {
  auto& meta = component_->metadata();
  auto txn = co_await meta.read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto record = co_await meta.get_attachment(**txn, id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!*record) co_return RecordState::Missing;
  if ((*record)->is_complete()) co_return RecordState::Complete;
  auto inflight = co_await meta.is_inflight(**txn, id);
  if (!inflight) co_return std::unexpected(std::move(inflight.error()));
  co_return *inflight ? RecordState::IncompleteInflight : RecordState::IncompleteIdle;
}

runtime::Task<PeerResult<std::vector<AttachmentLink>>> ComponentPort::attachment_links(const AttachmentId& id) const {
  auto& meta = component_->metadata();
  auto txn = co_await meta.read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto links = co_await meta.get_attachment_links(**txn, id);
  if (!links) co_return std::unexpected(std::move(links.error()));
  std::vector<AttachmentLink> out;
  out.reserve(links->size());
  for (auto& l : *links) {
    AttachmentLink link;
    // A link recorded without a collection gets an empty name, so callers cannot tell it from one
    // whose recorded name is empty. An attachment without links gives an empty vector, not an
    // error.
    link.collection = l.collection ? *l.collection : std::string();
    link.document = l.document_id;
    out.push_back(std::move(link));
  }
  co_return out;
}

namespace component_port_detail {
// The view keeps the shared handle, so the record cannot change while the machine reads it.
AttachmentRef view_of(const attachments::AttachmentHandle& handle) {
  // Copies the handle to the heap so that the view can own it after the caller's handle is gone.
  // notify_callbacks_progress casts this pointer back, so the type stored here and the type named
  // there must stay the same.
  auto keep = std::make_shared<const attachments::AttachmentHandle>(handle);
  return std::make_shared<RecordView>(handle.id(), handle.attachment(), keep);
}
}  // namespace component_port_detail

using component_port_detail::view_of;

// The result has two layers: the outer one tells of failure, the inner one whether the queue had
// anything for this remote. An empty inner value becomes a null reference inside a successful
// result, so callers must test both before using the view.
runtime::Task<PeerResult<AttachmentRef>> ComponentPort::dequeue_incomplete(const Backoffs& backoffs,
                                                                           const RemoteAvailabilityView& remote) const {
  auto handle = co_await attachments::queue::dequeue_incomplete(*component_, backoffs, remote);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  if (!*handle) co_return AttachmentRef{};
  co_return view_of(**handle);
}

runtime::Task<PeerResult<AttachmentRef>> ComponentPort::get_attachment_for_transfer(const AttachmentId& id) const {
  // The store takes the id by move and the caller's is const, so a local copy is handed over.
  AttachmentId wanted = id;
  auto handle = co_await component_->get_attachment_for_transfer(std::move(wanted));
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  if (!*handle) co_return AttachmentRef{};
  co_return view_of(**handle);
}

runtime::Task<PeerResult<bool>> ComponentPort::return_to_queue_if_incomplete(const AttachmentId& id) const {
  AttachmentId back = id;
  co_return co_await component_->return_to_queue_if_incomplete(std::move(back));
}

void ComponentPort::send_return_to_queue_if_incomplete(const AttachmentId& id) const {
  component_->send_return_to_queue_if_incomplete(id);
}

runtime::Task<PeerResult<UpdateOutcome>> ComponentPort::update_attachment(const AttachmentId& id,
                                                                          std::uint64_t offset,
                                                                          blob_storage::BytePieces bytes) const {
  AttachmentId target = id;
  auto applied = co_await attachments::apply::update_attachment(*component_, std::move(target), offset, std::move(bytes));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  UpdateOutcome out;
  // The attachment stays null when the store returns no handle; the two flags are still filled in,
  // so they must be read independently of it.
  if (applied->handle) out.attachment = view_of(*applied->handle);
  out.ranges_changed = applied->changed;
  out.written = applied->written;
  co_return out;
}

runtime::Task<void> ComponentPort::notify_callbacks_progress(AttachmentRef attachment) const {
  const auto* view = dynamic_cast<const RecordView*>(attachment.get());
  // Only a RecordView that still keeps a handle can be turned back into what the store expects.
  // Any other view, a null one included, is a programming error and panics.
  if (view == nullptr || !view->keep()) zelto::panic("a progress notice without the store's handle");
  auto handle = std::static_pointer_cast<const attachments::AttachmentHandle>(view->keep());
  attachments::AttachmentHandle copy = *handle;
  co_await component_->notify_callbacks_progress(std::move(copy));
}

std::unique_ptr<AttachmentsPeer> make_attachments_peer(const types::PeerId& remote,
                                                       std::shared_ptr<const attachments::Attachments> component) {
  auto port = std::make_shared<const ComponentPort>(std::move(component));
  return std::make_unique<AttachmentsPeer>(remote, std::move(port));
}

}  // namespace zelto::peer::transfer

namespace zelto::peer::attachments {

std::expected<std::unique_ptr<transfer::AttachmentsPeer>, AttachmentPeerError> Attachments::create_peer(
    const types::PeerId& remote) const {
  // Registration comes before construction, so a remote that is already registered gets an error
  // and no second machine is built.
  if (auto r = register_peer(remote); !r) return std::unexpected(std::move(r.error()));
  // The store must itself be owned by a shared_ptr for this call. The port then keeps it alive for
  // as long as the machine holds the port.
  return transfer::make_attachments_peer(remote, shared_from_this());
}

}  // namespace zelto::peer::attachments

namespace zelto::peer::transfer {

}  // namespace zelto::peer::transfer
