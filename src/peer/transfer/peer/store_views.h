// The state machine's views over the attachment store's own types: a record read through a
// handle, and what a remote advertised.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "peer/attachments/availability/availability.h"
#include "peer/attachments/model/attachment.h"
#include "peer/transfer/peer/peer_port.h"

namespace zelto::peer::transfer {

// A record as read; `keep` holds whatever keeps it from changing meanwhile (a shared handle on
// its entry), for as long as the view lives.
class RecordView final : public AttachmentView {
 public:
  RecordView(AttachmentId id, attachments::Attachment record, std::shared_ptr<const void> keep = {})
      : id_(std::move(id)), record_(std::move(record)), keep_(std::move(keep)) {}

  const AttachmentId& id() const override { return id_; }
  std::uint64_t len() const override { return record_.len(); }
  std::uint64_t valid_len() const override { return record_.valid_len(); }
  bool is_complete() const override { return record_.is_complete(); }
  std::vector<ByteRange> missing_ranges() const override;
  ByteRange valid_range(std::uint64_t offset, std::uint64_t max) const override;
  const attachments::Attachment& record() const { return record_; }
  const std::shared_ptr<const void>& keep() const { return keep_; }

 private:
  AttachmentId id_;
  attachments::Attachment record_;
  std::shared_ptr<const void> keep_;
};

class RemoteView final : public RemoteAvailabilityView {
 public:
  RemoteView() = default;
  explicit RemoteView(attachments::availability::RemoteAvailability remote) : remote_(std::move(remote)) {}

  bool is_unfiltered() const override { return remote_.is_unfiltered(); }
  bool may_contain(const AttachmentId& id) const override { return remote_.may_contain(id); }
  void add_id(const AttachmentId& id) override { remote_.add_id(id); }
  const attachments::availability::RemoteAvailability& remote() const { return remote_; }

  // The remote's encoded filter; undecodable data (or data beyond the filter's bounds) is an
  // Other error.
  static PeerResult<std::unique_ptr<RemoteAvailabilityView>> decode(const std::vector<std::uint8_t>& data);

 private:
  attachments::availability::RemoteAvailability remote_;
};

// The local availability's changes beyond `cursor`, in the state machine's form.
LocalAvailabilityChanges local_changes(const attachments::availability::LocalAvailability& local,
                                       std::optional<std::uint64_t> cursor);

}  // namespace zelto::peer::transfer
