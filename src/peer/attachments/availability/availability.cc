/*
 * Tracks attachment ids in a growing Bloom filter and in a short log of recent additions, and
 * answers a session from the log when it reaches back far enough, from the encoded filter
 * otherwise. Each add_id advances the counter by one and appends one log entry, trimming only from
 * the front, so the log's tail lines up with the latest counter values. from_data reads back what
 * encode_filter writes, giving the receiving side's view of the set.
 */
#include "peer/attachments/availability/availability.h"

#include <mutex>

#include "logging/panic.h"
#include "tlv/envelope.h"

namespace zelto::peer::attachments::availability {

std::vector<std::uint8_t> encode_filter(const GrowableBloomFilter& f) {
  tlv::TLV t(tlv::SemanticTag::BloomFilterGbf2, {tlv::TypeTag::CBOR}, f.to_cbor());
  return tlv::into_vec(std::move(t));
}

void LocalAvailability::add_id(const AttachmentId& id) {
  ++counter_;
  // insert returns false when the filter already reports the id as present; its bits are then
  // unchanged, so the cached encoding still matches and is kept.
  if (filter_.insert(id.bytes())) {
    std::unique_lock lock(cache_mu_);
    cache_.reset();
  }
  log_.push_back(id);
  // The log is kept to what the filter itself weighs: past that, sending the filter is cheaper.
  const std::uint64_t limit = filter_.capacity() + filter_.capacity() / 2;
  while (!log_.empty() && (log_.size() * kIdLen > limit || log_.size() > kMaxChangeLogIds)) log_.pop_front();
}

AvailabilityChanges LocalAvailability::changes(std::optional<std::uint64_t> cursor) const {
  if (cursor) {
    if (*cursor > counter_) zelto::panic("LocalAvailability: a change-log cursor above the counter");
    // With the counter at 10 and 4 ids logged, cursor 7 yields the last 3, while cursor 5 needs 5
    // and falls through to the filter.
    const std::uint64_t n = counter_ - *cursor;
    if (n <= log_.size()) {
      AvailabilityIds out;
      out.ids.assign(log_.end() - static_cast<std::ptrdiff_t>(n), log_.end());
      return out;
    }
  }
  {
    std::shared_lock lock(cache_mu_);
    if (auto live = cache_.lock()) return AvailabilityFilter{std::move(live)};
  }
  std::unique_lock lock(cache_mu_);
  // Another reader may have encoded it meanwhile: every caller between two changes gets one buffer.
  if (auto live = cache_.lock()) return AvailabilityFilter{std::move(live)};
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(encode_filter(filter_));
  cache_ = buffer;
  return AvailabilityFilter{std::move(buffer)};
}

runtime::Task<shutdown::Residue> LocalAvailability::shutdown() const { co_return shutdown::Residue{}; }

std::expected<RemoteAvailability, AvailabilityDataError> RemoteAvailability::from_data(
    std::span<const std::uint8_t> data) {
  auto envelope = tlv::decode_strict(data);
  if (!envelope) return std::unexpected(AvailabilityDataError::tlv(std::move(envelope.error())));
  if (envelope->semantic_tag != tlv::SemanticTag::BloomFilterGbf2) return std::unexpected(AvailabilityDataError::unknown_kind());
  // Checked after the semantic tag, so data of another kind is reported as unknown_kind whatever
  // its type tags are.
  if (envelope->type_tags.size() != 1 || envelope->primary() != tlv::TypeTag::CBOR) {
    return std::unexpected(AvailabilityDataError::tlv(
        tlv::Error::deserialization_message("availability data is not a plain CBOR value")));
  }
  auto filter = GrowableBloomFilter::read_cbor(envelope->value.bytes());
  if (!filter) return std::unexpected(AvailabilityDataError::cbor(filter.error()));
  return RemoteAvailability(std::move(*filter));
}

bool RemoteAvailability::may_contain(const AttachmentId& id) const {
  return !filter_ || filter_->may_contain(id.bytes());
}

void RemoteAvailability::add_id(const AttachmentId& id) {
  if (filter_) filter_->insert(id.bytes());
}

}  // namespace zelto::peer::attachments::availability
