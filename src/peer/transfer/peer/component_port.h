// The transfer state machine's port onto the application's attachment store, and the peer
// registry's construction of a state machine for one remote.
#pragma once

#include <memory>

#include "configuration/store.h"
#include "peer/attachments/attachments.h"
#include "peer/transfer/peer/attachments_peer.h"
#include "peer/transfer/peer/peer_port.h"

namespace zelto::peer::transfer {

// Holds no transfer state of its own, only shared pointers to the store and its parameters. Ports
// made for different remotes over one store therefore see the same queue, records and counters.
// The methods are const because the port itself does not change, though several of them change the
// store behind it.
class ComponentPort final : public PeerPort {
 public:
  explicit ComponentPort(std::shared_ptr<const attachments::Attachments> component);

  const types::PeerId& local_peer_id() const override { return component_->local_peer_id(); }
  // The dereference relies on the constructor, which panics when the store has no parameters. The
  // reference is good only while something keeps the parameter store alive, as this port does.
  const configuration::ParameterStore& parameters() const override { return *params_; }
  bool availability_filter_enabled() const override { return component_->availability_filter_enabled(); }
  bool outbound_data_incomplete_backoff_enabled() const override {
    return component_->outbound_incomplete_backoff_enabled();
  }
  // Hands out the store's own counter, not a copy, so an increment made for one remote counts
  // towards the total that machines of other remotes read.
  std::atomic<std::uint64_t>& active_outbound() const override { return component_->active_outbound_transfers(); }
  // Each call makes a new subscription, so what one watch has marked seen is separate from the
  // others.
  ChangeWatch subscribe_queue_changes() const override { return ChangeWatch(component_->subscribe_queue_changed()); }
  ChangeWatch subscribe_availability_changes() const override {
    return ChangeWatch(component_->subscribe_availability_changed());
  }
  std::unique_ptr<RemoteAvailabilityView> unfiltered_remote_availability() const override;
  PeerResult<std::unique_ptr<RemoteAvailabilityView>> decode_remote_availability(
      const std::vector<std::uint8_t>& data) const override;
  runtime::Task<LocalAvailabilityChanges> local_availability_changes(std::optional<std::uint64_t> cursor) const override;
  runtime::Task<PeerResult<AttachmentRef>> dequeue_incomplete(const Backoffs& backoffs,
                                                              const RemoteAvailabilityView& remote) const override;
  runtime::Task<PeerResult<AttachmentRef>> get_attachment_for_transfer(const AttachmentId& id) const override;
  runtime::Task<PeerResult<base::HeadroomBytes>> read_exact(const AttachmentId& id, std::uint64_t offset,
                                                           std::uint64_t len) const override;
  // Reports the store's outcome to a caller that can await it; the send variant below returns
  // nothing, so its caller learns of no failure.
  runtime::Task<PeerResult<bool>> return_to_queue_if_incomplete(const AttachmentId& id) const override;
  void send_return_to_queue_if_incomplete(const AttachmentId& id) const override;
  runtime::Task<PeerResult<UpdateOutcome>> update_attachment(const AttachmentId& id, std::uint64_t offset,
                                                             blob_storage::BytePieces bytes) const override;
  runtime::Task<void> notify_callbacks_progress(AttachmentRef attachment) const override;
  runtime::Task<PeerResult<bool>> is_inflight(const AttachmentId& id) const override;
  runtime::Task<PeerResult<RecordState>> record_state(const AttachmentId& id) const override;
  runtime::Task<PeerResult<std::vector<AttachmentLink>>> attachment_links(const AttachmentId& id) const override;
  // Undoes the registration made by create_peer; until this runs, another machine for the same
  // remote is refused.
  void deregister_peer(const types::PeerId& remote) const override { component_->deregister_peer(remote); }

 private:
  // Must stay declared before `params_`, whose initialiser reads through it.
  std::shared_ptr<const attachments::Attachments> component_;
  std::shared_ptr<configuration::ParameterStore> params_;
};

// A state machine towards `remote` over the component's store; the component registered the
// remote before.
std::unique_ptr<AttachmentsPeer> make_attachments_peer(const types::PeerId& remote,
                                                       std::shared_ptr<const attachments::Attachments> component);

}  // namespace zelto::peer::transfer
