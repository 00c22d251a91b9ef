/*
 * Keeps a blob's bytes and their admitted count in step, and lets one handle change content that
 * others may be reading. Growth is admitted before the buffer is touched, so a refusal leaves both
 * as they were. Handles share a counted box; a writer changes it in place only as sole holder and
 * otherwise moves its own handle to a new box.
 */
#include "blob_storage/tiered/mem_data.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zelto::blob_storage::tiered {

namespace {
// Room for `need` bytes (admitted, so within the per-blob limit). Doubled, but never past the
// per-blob limit that no admitted blob exceeds: doubling alone would reserve up to twice the limit.
// Appends and writes at an offset (a received file arrives that way) grow alike.
void reserve_for(BlobBytes& data, std::uint64_t need, const BlobMemoryLimits& limits) {
  if (need <= data.capacity()) return;
  // With 8388608 held and a limit of 10485760, doubling is cut from 16777216 to the limit. `need`
  // wins when the capacity is 0 or a write jumps past the doubled size.
  const std::uint64_t doubled = std::min<std::uint64_t>(2 * std::uint64_t{data.capacity()}, limits.max_blob_size);
  data.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(need, doubled)));
}
}  // namespace

LimitResult<TrackedMemoryData> TrackedMemoryData::create(const std::shared_ptr<AggregateMemoryTracker>& aggregate,
                                                         const BlobMemoryLimits& limits) {
  // Nothing is admitted here, so this is a check and not a reservation. A null pointer arrives
  // when a weak pointer locked by the caller has expired.
  if (!aggregate || aggregate->total_bytes() >= limits.max_total_size) {
    return std::unexpected(MemoryLimitExceeded::Aggregate);
  }
  return TrackedMemoryData(aggregate);
}

BlobBytes TrackedMemoryData::take_bytes() {
  BlobBytes out = std::exchange(data_, {});
  tracker_.release_all();
  return out;
}

LimitResult<void> TrackedMemoryData::try_append(std::span<const std::uint8_t> bytes, const BlobMemoryLimits& limits) {
  if (auto ok = tracker_.add_byte_count(bytes.size(), limits); !ok) return ok;
  reserve_for(data_, data_.size() + bytes.size(), limits);
  data_.append(bytes);
  return {};
}

LimitResult<void> TrackedMemoryData::try_write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                                  const BlobMemoryLimits& limits) {
  // Without this an empty write at offset 1000 would grow shorter data up to that offset.
  if (bytes.empty()) return {};
  if (offset > std::numeric_limits<std::uint64_t>::max() - bytes.size()) {
    return std::unexpected(MemoryLimitExceeded::PerBlob);
  }
  const std::uint64_t end = offset + bytes.size();
  if (end > data_.size()) {
    // Only the part past the end is charged: with 12 bytes held, 3 bytes at offset 10 end at 13
    // and admit 1.
    if (auto ok = tracker_.add_byte_count(end - data_.size(), limits); !ok) return ok;
    // Admitted: no larger than the per-blob limit, which a vector can hold.
    reserve_for(data_, end, limits);
    data_.resize(static_cast<std::size_t>(end));
  }
  std::memcpy(data_.data() + offset, bytes.data(), bytes.size());
  return {};
}

LimitResult<TrackedMemoryData> TrackedMemoryData::try_clone(const BlobMemoryLimits& limits) const {
  auto aggregate = tracker_.aggregate().lock();
  if (!aggregate) return std::unexpected(MemoryLimitExceeded::Aggregate);
  const std::uint64_t bytes = tracker_.bytes();
  // Checked again because `limits` may be lower than when these bytes were admitted.
  if (bytes > limits.max_blob_size) return std::unexpected(MemoryLimitExceeded::PerBlob);
  // An empty clone has nothing to admit, so it is held to the same test as `create`.
  if (bytes != 0) {
    if (auto ok = aggregate->admit(bytes, limits.max_total_size); !ok) return std::unexpected(ok.error());
  } else if (aggregate->total_bytes() >= limits.max_total_size) {
    return std::unexpected(MemoryLimitExceeded::Aggregate);
  }
  TrackedMemoryData copy(aggregate);
  copy.data_ = BlobBytes::copy_of(data_);
  // The bytes were admitted on the aggregate above. Recording them here lets the copy's tracker
  // release them later; `add_byte_count` would charge them twice.
  copy.tracker_.bytes_ = bytes;
  return copy;
}

SharedMemoryData SharedMemoryData::make(TrackedMemoryData data) { return SharedMemoryData(new Box(std::move(data))); }

SharedMemoryData::SharedMemoryData(const SharedMemoryData& o) noexcept : box_(o.box_) {
  if (box_ != nullptr) box_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedMemoryData::~SharedMemoryData() {
  // fetch_sub returns the old count, so 1 means the last holder. Acquire-release orders the other
  // holders' accesses before the delete, which also releases the admitted bytes.
  if (box_ != nullptr && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
}

LimitResult<TrackedMemoryData*> SharedMemoryData::try_make_mut(SharedMemoryData& ref, const BlobMemoryLimits& limits) {
  // `ref` must hold data: `unique()` is false for an empty handle, and the clone would then go
  // through a null box.
  if (ref.unique()) return &ref.box_->data;
  auto copy = ref->try_clone(limits);
  if (!copy) return std::unexpected(copy.error());
  ref = make(std::move(*copy));
  return &ref.box_->data;
}

LimitResult<TrackedMemoryData*> SharedMemoryData::reset_and_try_make_mut(SharedMemoryData& ref,
                                                                         const BlobMemoryLimits& limits) {
  // A sole holder is never refused, even at the total limit, since emptying only gives bytes back.
  if (ref.unique()) {
    (void)ref.box_->data.take_bytes();
    return &ref.box_->data;
  }
  auto fresh = TrackedMemoryData::create(ref->tracker().aggregate().lock(), limits);
  if (!fresh) return std::unexpected(fresh.error());
  ref = make(std::move(*fresh));
  return &ref.box_->data;
}

}  // namespace zelto::blob_storage::tiered
