// A blob's in-memory content with the tracker that counts it, and the shared handle through which
// the registry and open readers hold it. Shared content is never changed in place: a writer either
// proves it holds the only handle or switches to a copy (copy-on-write), so a reader keeps the
// bytes it opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>
#include "blob_storage/tiered/blob_bytes.h"
#include "blob_storage/tiered/limits.h"

namespace zelto::blob_storage::tiered {

class TrackedMemoryData {
 public:
  // Empty data tied to `aggregate`; refused with `Aggregate` when the total has reached
  // `max_total_size` (while an admission may reach it exactly).
  static LimitResult<TrackedMemoryData> create(const std::shared_ptr<AggregateMemoryTracker>& aggregate,
                                               const BlobMemoryLimits& limits);

  TrackedMemoryData(TrackedMemoryData&&) noexcept = default;
  TrackedMemoryData& operator=(TrackedMemoryData&&) noexcept = default;

  const BlobBytes& data() const noexcept { return data_; }
  std::uint64_t size() const noexcept { return data_.size(); }
  BlobMemoryTracker& tracker() noexcept { return tracker_; }
  const BlobMemoryTracker& tracker() const noexcept { return tracker_; }
  // The content for bytes that are admitted afterwards (a whole-blob write reads first and then
  // admits what it read).
  BlobBytes& unadmitted_buffer() noexcept { return data_; }

  // Moves the content out and gives its admitted bytes back; the data is left empty.
  BlobBytes take_bytes();
  // Admits and appends `bytes`; a refusal appends nothing.
  LimitResult<void> try_append(std::span<const std::uint8_t> bytes, const BlobMemoryLimits& limits);
  // Writes `bytes` at `offset`, admitting the growth first (a gap before the offset is zeros and
  // counts as growth). No bytes: nothing happens, whatever the offset.
  LimitResult<void> try_write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                 const BlobMemoryLimits& limits);
  std::uint64_t estimate_remaining_space(const BlobMemoryLimits& limits) const {
    return tracker_.estimate_remaining(limits);
  }
  // An independent copy whose bytes are admitted again: while both live the content counts twice.
  LimitResult<TrackedMemoryData> try_clone(const BlobMemoryLimits& limits) const;

 private:
  explicit TrackedMemoryData(std::weak_ptr<AggregateMemoryTracker> aggregate) : tracker_(std::move(aggregate)) {}
  BlobBytes data_;
  BlobMemoryTracker tracker_;
};

// A reference-counted handle to one TrackedMemoryData. Its count is read with acquire ordering, so
// a writer that finds itself the only holder also sees every read the other holders made before
// letting go.
class SharedMemoryData {
 public:
  SharedMemoryData() = default;
  static SharedMemoryData make(TrackedMemoryData data);
  SharedMemoryData(const SharedMemoryData& o) noexcept;
  SharedMemoryData(SharedMemoryData&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  SharedMemoryData& operator=(SharedMemoryData o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~SharedMemoryData();

  explicit operator bool() const noexcept { return box_ != nullptr; }
  const TrackedMemoryData& operator*() const noexcept { return box_->data; }
  const TrackedMemoryData* operator->() const noexcept { return &box_->data; }
  bool unique() const noexcept { return box_ != nullptr && box_->refs.load(std::memory_order_acquire) == 1; }

  // The data for mutation: itself when this is the only handle, else a copy that this handle is
  // switched to (the other holders keep the old data). A refused copy leaves everything as it was.
  static LimitResult<TrackedMemoryData*> try_make_mut(SharedMemoryData& ref, const BlobMemoryLimits& limits);
  // Empty data for mutation: the old content is discarded when this is the only handle; otherwise
  // this handle is switched to new empty data, refused with `Aggregate` at the total limit.
  static LimitResult<TrackedMemoryData*> reset_and_try_make_mut(SharedMemoryData& ref, const BlobMemoryLimits& limits);

 private:
  struct Box {
    explicit Box(TrackedMemoryData d) : data(std::move(d)) {}
    std::atomic<std::uint32_t> refs{1};
    TrackedMemoryData data;
  };
  explicit SharedMemoryData(Box* box) : box_(box) {}
  Box* box_ = nullptr;
};

}  // namespace zelto::blob_storage::tiered
