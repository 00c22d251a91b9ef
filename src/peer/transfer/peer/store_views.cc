/*
 * Converts between the attachment store's types and those of the state machine: ranges are rebuilt
 * field by field, and store errors become Other errors.
 */
#include "peer/transfer/peer/store_views.h"

#include <variant>

namespace zelto::peer::transfer {

std::vector<ByteRange> RecordView::missing_ranges() const {
  std::vector<ByteRange> out;
  for (const auto& r : record_.missing_ranges()) out.emplace_back(r.start, r.len);
  return out;
}

// `max` caps the length of the result; the record alone decides where the range starts.
ByteRange RecordView::valid_range(std::uint64_t offset, std::uint64_t max) const {
  auto r = record_.valid_range(offset, max);
  return {r.start, r.len};
}

PeerResult<std::unique_ptr<RemoteAvailabilityView>> RemoteView::decode(const std::vector<std::uint8_t>& data) {
  auto remote = attachments::availability::RemoteAvailability::from_data(data);
  if (!remote) return std::unexpected(PeerError::other(remote.error().message()));
  return std::make_unique<RemoteView>(std::move(*remote));
}

LocalAvailabilityChanges local_changes(const attachments::availability::LocalAvailability& local,
                                       std::optional<std::uint64_t> cursor) {
  LocalAvailabilityChanges out;
  auto changes = local.changes(cursor);
  out.counter = local.counter();
  if (auto* ids = std::get_if<attachments::availability::AvailabilityIds>(&changes)) {
    // The ids are moved out of the local result, while the filter's data below is copied.
    out.changes = std::move(ids->ids);
  } else {
    // std::get throws if the variant holds neither ids nor a filter, so a third alternative would
    // need its own branch.
    out.changes = std::get<attachments::availability::AvailabilityFilter>(changes).data;
  }
  return out;
}

}  // namespace zelto::peer::transfer
